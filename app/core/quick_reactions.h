#pragma once

#include <array>
#include <string_view>

namespace lumaret {

// The six reactions a plain reaction payload may carry, in display order.
inline constexpr std::array<std::string_view, 6> kQuickReactions = {
    "\U0001F44D",   // 👍
    "\u2764\uFE0F", // ❤️
    "\U0001F602",   // 😂
    "\U0001F62E",   // 😮
    "\U0001F622",   // 😢
    "\U0001F64F",   // 🙏
};

inline bool isQuickReaction(std::string_view emoji) {
    for (auto quick : kQuickReactions) {
        if (quick == emoji) {
            return true;
        }
    }
    return false;
}

} // namespace lumaret
