#pragma once

#include <string>
#include <string_view>

namespace lumaret {

// Removes leading and trailing Unicode white space (White_Space property and U+FEFF) from UTF-8
// text. Malformed UTF-8 is left as it is.
std::string_view trimUnicode(std::string_view text);

// True when the text holds nothing but white space.
inline bool isBlank(std::string_view text) {
    return trimUnicode(text).empty();
}

} // namespace lumaret
