#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// Removes leading and trailing Unicode white space (White_Space property and U+FEFF) from UTF-8
// text. Malformed UTF-8 is left as it is.
std::string_view trimUnicode(std::string_view text);

// A UUID version 4 in 8-4-4-4-12 text, hexadecimal digits of either case:
// ^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$
bool isUuidV4(std::string_view id);

// The part of an error message that is written for the user: text in the user's language
// (holding Chinese characters), without a detail of a decoder or library that follows a colon
// ("JSON 格式无效: parse error at line 1" gives "JSON 格式无效"). None for internal text such as
// "connection changed", which no screen shows.
std::optional<std::string> userFacingMessage(std::string_view message);

// True when the text holds nothing but white space.
inline bool isBlank(std::string_view text) {
    return trimUnicode(text).empty();
}

} // namespace lumaret
