#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace lumaret {

// A revision no message of a shown list had before (see ChatMessage::revision).
inline std::uint64_t newMessageRevision() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// What the open group's shown list was built from, and the one rule every way of changing that
// list keeps: the list is always the list a full reload of the store would give. A display load
// builds it from the rows; a shortcut (a peer's text added to its end, a row changed in place) may
// change it without a reload only while the list is current: built for the group's key epoch, and
// nothing but the display has written the group's rows since (the store counts every write of a
// group's rows, so a sync page, the outbox's marks or a resend all leave the list behind).
class ShownList {
public:
    // A load starts or the opening ends: until a load ends, no shortcut applies.
    void forget() { _built.reset(); }

    // A load ended: it read the rows at `rowRevision` under `keyEpoch`. `unshownReactionTargets`
    // are the messages that reactions in the list point at but that the list does not show.
    void built(std::int64_t keyEpoch, std::uint64_t rowRevision,
               std::set<std::string, std::less<>> unshownReactionTargets) {
        _built = Built{keyEpoch, rowRevision, std::move(unshownReactionTargets)};
    }

    bool isBuilt() const { return _built.has_value(); }

    // Whether a shortcut may change the list, with the group at `keyEpoch` and its rows at
    // `rowRevision` before the shortcut's own write.
    bool current(std::int64_t keyEpoch, std::uint64_t rowRevision) const {
        return _built && _built->keyEpoch == keyEpoch && _built->rowRevision == rowRevision;
    }

    // A list built, but no longer what a reload would give.
    bool behind(std::int64_t keyEpoch, std::uint64_t rowRevision) const {
        return _built && !current(keyEpoch, rowRevision);
    }

    // Whether reactions in the list point at `messageId`, a message the list does not show: adding
    // it changes the rows the list holds, which only a reload does.
    bool reactionsPointAt(std::string_view messageId) const {
        return _built && _built->unshownReactionTargets.contains(messageId);
    }

    // A shortcut brought the list up to the rows it wrote, now at `rowRevision`.
    void advanced(std::uint64_t rowRevision) {
        if (_built) {
            _built->rowRevision = rowRevision;
        }
    }

private:
    struct Built {
        std::int64_t keyEpoch = 0;
        std::uint64_t rowRevision = 0;
        std::set<std::string, std::less<>> unshownReactionTargets;
    };
    std::optional<Built> _built;
};

} // namespace lumaret
