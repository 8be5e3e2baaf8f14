/*
 * Parses, stores and advances the per-ID message count that decides when a temporary ID is
 * replaced. fromJson rebuilds a state from stored JSON, consume gives the ID for one message and
 * the state after it, and withLimit applies a changed limit. None of them modifies the object, so
 * the caller must persist each returned state.
 */
#include "alias_rotation_state.h"

#include "errors.h"

#include <algorithm>

namespace lumaret {

AliasRotationState AliasRotationState::fromJson(const Json& json) {
    const auto corrupt = [] { return FormatError(kAliasStateCorrupt); };
    if (!json.is_object()) {
        throw corrupt();
    }
    const auto member = [&](const char* key) -> const Json& {
        static const Json kMissing;
        const auto it = json.find(key);
        return it == json.end() ? kMissing : *it;
    };
    const std::string* alias = textMember(json, "alias");
    const auto limit = jsonInteger(member("limit"), 1, 50);
    const auto used = jsonInteger(member("used"), 0, 49);
    const auto budget = jsonInteger(member("budget"), 1, 50);
    // Any failed check (wrong version, bad ID, an unreadable or out-of-range number, or an
    // unsupported limit or budget) gives the same corrupt-state error. A used count at or above
    // its budget is still accepted here.
    if (!versionIs(json, 1) || alias == nullptr || !TemporaryId::isValid(*alias) || !limit ||
        !isSupportedLimit(*limit) || !used || !budget || !isSupportedLimit(*budget)) {
        throw corrupt();
    }
    return AliasRotationState{*alias, *limit, *used, *budget};
}

Json AliasRotationState::toJson() const {
    return Json{{"v", 1}, {"alias", alias}, {"limit", limit}, {"used", used}, {"budget", budget}};
}

AliasUse AliasRotationState::consume(const RandomSource& random) const {
    std::string current = alias;
    std::int64_t currentUsed = used;
    std::int64_t currentBudget = budget;
    // A stored state that is already spent (used >= budget) rotates before the message, so that ID
    // is not reused.
    if (currentUsed >= currentBudget) {
        current = TemporaryId::generate(current, random);
        currentUsed = 0;
        currentBudget = limit;
    }
    const std::int64_t afterUse = currentUsed + 1;
    AliasUse result{{}, current};
    // With limit 10, used 8 and budget 10: afterUse is 9, so the same ID continues. With used 9:
    // afterUse is 10, so the next state already carries a fresh ID with used 0.
    if (afterUse < currentBudget) {
        result.next = AliasRotationState{current, limit, afterUse, currentBudget};
    } else {
        result.next = AliasRotationState{TemporaryId::generate(current, random), limit, 0, limit};
    }
    return result;
}

AliasRotationState AliasRotationState::withLimit(std::int64_t newLimit) const {
    if (!isSupportedLimit(newLimit)) {
        throw FormatError(kAliasLimitUnsupported);
    }
    // Lowering the limit from 50 to 10 at used 20 sets the budget to 10, so the next consume
    // rotates. Raising the limit keeps the current ID's old budget unless nothing has been used
    // yet.
    return AliasRotationState{alias, newLimit, used, used == 0 ? newLimit : std::min(budget, newLimit)};
}

} // namespace lumaret
