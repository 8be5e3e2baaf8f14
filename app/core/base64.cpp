/*
 * Converts bytes to and from Base64 text and zero-fills memory. encode turns each 3 input bytes
 * into 4 six-bit indices into the chosen alphabet and writes a 2- or 3-character tail for a 1- or
 * 2-byte remainder. unb64 decodes both alphabets through one table, and canonicalBytes decodes and
 * then re-encodes with b64 so that only the exact unpadded URL-safe text of a given length passes.
 */
#include "base64.h"

#include "errors.h"

#include <openssl/crypto.h>

#include <array>

namespace lumaret {

// A null pointer or an empty range is skipped before OPENSSL_cleanse is called.
void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) {
        OPENSSL_cleanse(data, size);
    }
}

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both alphabets decode: "-"/"+" are 62, "_"/"/" are 63.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    // Every byte outside both alphabets stays -1, which unb64 refuses; "=" is among them, so
    // padding must be stripped before the loop.
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<std::int8_t>(i);
        table[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto kDecode = makeDecodeTable();

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
    std::string out;
    // Room for the padded length: 5 bytes take (5 + 2) / 3 * 4 = 8 characters, 7 without padding.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One leftover byte gives 2 characters, two give 3, followed by "==" or "=" only when pad is
    // set.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) {
            out.append("==");
        }
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) {
            out.push_back('=');
        }
    }
    return out;
}

[[noreturn]] void invalid() {
    throw FormatError("Base64 编码无效");
}

} // namespace

std::string b64(ByteView bytes) {
    return encode(bytes, kUrlAlphabet, false);
}

std::string standardBase64(ByteView bytes) {
    return encode(bytes, kStdAlphabet, true);
}

Bytes unb64(std::string_view text) {
    // Missing trailing "=" are completed, so a text may carry none, some or all of its padding,
    // but never more "=" than its last quantum needs.
    std::size_t end = text.size();
    std::size_t padding = 0;
    while (end > 0 && text[end - 1] == '=') {
        --end;
        ++padding;
    }
    const std::size_t rest = end % 4;
    if (rest == 1) {
        invalid();
    }
    // Example: "QQ=" has end 2, rest 2 and padding 1, within the 2 allowed; "QUJD=" has rest 0 and
    // padding 1 and is refused.
    if (padding > (rest == 0 ? 0 : 4 - rest)) {
        invalid();
    }

    Bytes out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int v = kDecode[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            wipe(out); // the text may encode a secret: leave no partial copy behind
            invalid();
        }
        // Bits collect six at a time and each full byte is taken from the top; low bits left in
        // the last character are dropped unchecked, so several texts decode to the same bytes.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::optional<Bytes> canonicalBytes(std::string_view text, std::size_t size) {
    Bytes bytes;
    try {
        bytes = unb64(text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    // Re-encoding refuses padding, the standard alphabet and non-zero leftover bits, all of which
    // unb64 accepts.
    if (bytes.size() != size || b64(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace lumaret
