#pragma once

#include <string>

namespace lumaret {

// The count of one emoji under a message, and whether the own device's reaction is this emoji.
struct ReactionSummary {
    std::string emoji;
    int count = 0;
    bool mine = false;

    bool operator==(const ReactionSummary&) const = default;
};

} // namespace lumaret
