#pragma once

#include "json.h"
#include "temporary_id.h"

#include <cstdint>
#include <string>

namespace lumaret {

inline constexpr const char* kAliasStateCorrupt = "临时ID计数状态损坏，已停止发送以避免重复使用";
inline constexpr const char* kAliasStateUnreadable = "临时ID计数无法解密，已保留原数据并停止发送";
inline constexpr const char* kAliasLimitUnsupported = "仅支持每1、10或50条更换临时ID";

struct AliasUse;

// Which temporary ID the next message carries and how many more it may carry. Immutable: every
// step returns a new state, which the caller seals and stores before the message goes out.
struct AliasRotationState {
    std::string alias;
    std::int64_t limit = 1;
    std::int64_t used = 0;
    std::int64_t budget = 1;

    static bool isSupportedLimit(std::int64_t limit) { return limit == 1 || limit == 10 || limit == 50; }

    // Refuses anything but a well-formed version-1 state with FormatError(kAliasStateCorrupt).
    static AliasRotationState fromJson(const Json& json);
    Json toJson() const;

    // One message sent: the ID it carries and the state after it.
    AliasUse consume(const RandomSource& random = {}) const;
    // The user's new limit; a lower one also shortens the life of the ID in use.
    AliasRotationState withLimit(std::int64_t newLimit) const;

    bool operator==(const AliasRotationState&) const = default;
};

struct AliasUse {
    AliasRotationState next;
    std::string alias;
};

} // namespace lumaret
