/*
 * Holds UTF-8 text helpers: a UUID v4 shape test, a trim of Unicode white space, and a filter that
 * keeps the user-facing part of an error message. The trim and the filter decode code points with
 * decodeAt; the trim walks back from the end with previousStart and stops at the first malformed
 * sequence, leaving it in place. The filter tells user text from library detail by whether it
 * holds Han characters.
 */
#include "text_util.h"

#include <cstdint>
#include <optional>

namespace lumaret {

bool isUuidV4(std::string_view id) {
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? id[i] != '-' : !isHex(id[i])) {
            return false;
        }
    }
    // Position 14 is the version digit and must be '4'. Position 19 carries the variant and must
    // be 8, 9, a or b in either case.
    return id[14] == '4' && std::string_view("89abAB").find(id[19]) != std::string_view::npos;
}

namespace {

bool isUnicodeSpace(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

// Decodes the code point starting at `i`; sets `length` to its byte count.
std::optional<std::uint32_t> decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4. A stray
    // continuation byte or a sequence running past the end is malformed.
    std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        return std::nullopt;
    }
    // Keeps the payload bits of the lead byte: n = 3 gives the mask 0x0F.
    std::uint32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    length = n;
    return c;
}

// Start of the code point that ends just before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    // Steps back over at most three continuation bytes, the most a four-byte sequence has.
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) {
        --i;
    }
    return i;
}

} // namespace

std::string_view trimUnicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        const auto c = decodeAt(text, begin, length);
        if (!c || !isUnicodeSpace(*c)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previousStart(text, end);
        std::size_t length = 0;
        const auto c = decodeAt(text, start, length);
        // The check that start plus length equals `end` stops the trim when the bytes before `end`
        // do not form one whole code point.
        if (!c || start + length != end || !isUnicodeSpace(*c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

bool isHan(std::uint32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3134F);
}

bool holdsHan(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const auto c = decodeAt(text, i, length);
        if (c && isHan(*c)) {
            return true;
        }
        // An undecodable byte is skipped alone, so the scan always moves forward.
        i += c ? length : 1;
    }
    return false;
}

} // namespace

std::optional<std::string> userFacingMessage(std::string_view message) {
    // Both the ASCII ": " and the full-width colon are tried. The message is cut at the first
    // occurrence only when the text after it holds no Han character.
    for (const std::string_view colon : {std::string_view(": "), std::string_view("\xEF\xBC\x9A")}) {
        const std::size_t at = message.find(colon);
        if (at != std::string_view::npos && !holdsHan(message.substr(at + colon.size()))) {
            message = message.substr(0, at);
        }
    }
    message = trimUnicode(message);
    // Trimmed text without a Han character is treated as internal and gives none.
    if (!holdsHan(message)) {
        return std::nullopt;
    }
    return std::string(message);
}

} // namespace lumaret
