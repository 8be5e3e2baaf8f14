#pragma once

#include "json.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// How a reaction's emoji is written into, and read from, a reaction payload. Clients that know
// only the quick six read a catalogue emoji outside them as a withdrawal, so such an emoji
// travels in "reactionV2" beside the action "remove".
class ReactionEmoji {
public:
    // The "action" and emoji fields for `emoji`, or for a withdrawal when none. An emoji outside
    // the catalogue raises FormatError "不支持这个表情".
    static Json payloadFields(std::optional<std::string_view> emoji);

    // The emoji a decrypted reaction payload shows, or none for a withdrawal, an extension of a
    // later form or an extension naming an emoji outside the catalogue. Never fails.
    static std::optional<std::string> displayEmoji(const Json& payload);
};

} // namespace lumaret
