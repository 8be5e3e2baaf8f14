#pragma once

#include <string>
#include <string_view>

namespace lumaret {

// Removes leading and trailing Unicode white space (White_Space property and U+FEFF) from UTF-8
// text. Malformed UTF-8 is left as it is.
std::string_view trimUnicode(std::string_view text);

// A UUID version 4 in 8-4-4-4-12 text, hexadecimal digits of either case:
// ^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$
bool isUuidV4(std::string_view id);

// True when the text holds nothing but white space.
inline bool isBlank(std::string_view text) {
    return trimUnicode(text).empty();
}

} // namespace lumaret
