#pragma once

#include "core/reaction_event.h"
#include "core/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumaret {

// One stored row opened for display: what the list shows of it but its state, alias flag and
// reactions. Reused only for the same envelope text and the same sender key.
struct OpenedPayload {
    std::string envelopeText;
    std::string senderKey;
    std::optional<ReactionEvent> reaction; // set for a reaction, which is not shown itself
    ChatMessage message;

    // Bytes held, roughly: the texts and the fixed parts.
    std::size_t footprint() const;
};

// The opened payloads of one group under one key epoch, keyed by message ID.
class GroupPayloads {
public:
    explicit GroupPayloads(std::int64_t keyEpoch) : _keyEpoch(keyEpoch) {}
    GroupPayloads(const GroupPayloads&) = delete;
    GroupPayloads& operator=(const GroupPayloads&) = delete;

    std::int64_t keyEpoch() const { return _keyEpoch; }
    std::size_t size() const { return _payloads.size(); }
    std::size_t bytes() const { return _bytes; }

    // A reload pass: payloads neither reused nor put during it are dropped by `endPass`, so rows
    // that left the list (quarantined, for example) do not hold memory.
    void beginPass();
    void endPass();

    // The payload kept for the row when its envelope text is the same and its sender's key in
    // `senders` (device ID -> public key) is the one it was opened with; null otherwise. Rows
    // asked for in the order of the previous pass are found without a look-up.
    const OpenedPayload* reuse(std::string_view messageId, std::string_view envelopeText,
                               const std::map<std::string, std::string>& senders);
    // Keeps `payload` for the row, replacing an earlier one; stays valid until it is replaced or
    // dropped (a later pass).
    const OpenedPayload* put(const std::string& messageId, OpenedPayload payload);
    // Rare (tests, benchmarks): its cost follows the number of payloads.
    bool erase(const std::string& messageId);

private:
    struct Entry {
        OpenedPayload payload;
        std::size_t bytes = 0;
        std::uint64_t pass = 0;
        std::size_t order = 0; // its place in `_previous`
    };
    using Node = std::pair<const std::string, Entry>;
    // Looks up a message ID given as any text.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    Node* _find(std::string_view messageId);
    void _touch(Node& node);

    std::int64_t _keyEpoch;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> _payloads;
    std::size_t _bytes = 0;
    std::uint64_t _pass = 0;
    // The entries of the previous pass in the order it met them, and where the next row is
    // expected among them; the entries of this pass so far, each once.
    std::vector<Node*> _previous;
    std::size_t _expected = 0;
    std::vector<Node*> _touched;
};

// Opened payloads of every group opened during the life of the process, so that closing and
// reopening a group does not open its rows again. Within a budget of bytes: the groups opened least
// recently are dropped first, never the one opened last. A group's payloads are dropped when it is
// opened under another key epoch.
class OpenedPayloadCache {
public:
    static constexpr std::size_t kDefaultBudgetBytes = std::size_t{48} << 20;

    explicit OpenedPayloadCache(std::size_t budgetBytes = kDefaultBudgetBytes) : _budgetBytes(budgetBytes) {}

    // The group's payloads under `keyEpoch` (empty when it had none or those of another epoch),
    // now the most recently opened. The handle stays usable when the cache drops the group.
    std::shared_ptr<GroupPayloads> open(const std::string& storageId, std::int64_t keyEpoch);
    // Drops the least recently opened groups until the rest fit the budget (or one is left).
    void trim();

    // The group's payloads when kept, whatever their epoch.
    std::shared_ptr<GroupPayloads> find(const std::string& storageId) const;
    std::size_t bytes() const;

private:
    struct Held {
        std::shared_ptr<GroupPayloads> payloads;
        std::uint64_t lastOpened = 0;
    };
    std::size_t _budgetBytes;
    std::map<std::string, Held> _groups;
    std::uint64_t _opens = 0;
};

} // namespace lumaret
