/*
 * Checks the Base64 helpers. b64 writes the URL-safe alphabet without padding, and standardBase64
 * uses "+" and "/" with padding. unb64 reads both alphabets with or without padding and raises
 * FormatError on malformed text. canonicalBytes accepts only the exact b64 output for the given
 * byte length.
 */
#include "core/base64.h"
#include "core/errors.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(Base64, EncodesUnpaddedUrlSafe) {
    // Unpadded length is the bit count divided by 6, rounded up: 32 bytes give 256/6, so 43; 12
    // give 16; 64 give 86.
    EXPECT_EQ(b64(Bytes(32, 0xFF)).size(), 43u);
    EXPECT_EQ(b64(Bytes(12, 0)).size(), 16u);
    EXPECT_EQ(b64(Bytes(64, 1)).size(), 86u);
    // 0xFB 0xFF is the bits 111110 111111 1111, padded with 00 to 111100, giving 62, 63 and 60,
    // which in the URL-safe alphabet are "-", "_" and "8".
    EXPECT_EQ(b64(Bytes{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(b64(Bytes{}), "");
    EXPECT_EQ(standardBase64(Bytes{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, DecodesBothAlphabetsWithOrWithoutPadding) {
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"-_8", {0xFB, 0xFF}},
        {"+/8", {0xFB, 0xFF}},
        {"+/8=", {0xFB, 0xFF}},
        {"AA", {0}},
        {"AA==", {0}},
        {"AAA", {0, 0}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unb64(c.text), c.bytes);
    }
    EXPECT_EQ(unb64(std::string(43, 'A')).size(), 32u);
}

TEST(Base64, RefusesMalformedText) {
    // Each text is refused for one rule: a length of 1 or 5 leaves a lone character that cannot
    // form a byte; the padding count is wrong; "=" appears in the middle; or a character is
    // outside both alphabets.
    for (const char* text : {"A", "AAAAA", "AA=", "AA===", "A=AA", "AAA*", "AAAA=", "AA AA", "=", "AA=A"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(unb64(text), FormatError);
    }
}

TEST(Base64, CanonicalBytesNeedExactEncodingAndLength) {
    const std::string canonical = b64(Bytes(32, 0xFB));
    EXPECT_TRUE(canonicalBytes(canonical, 32));
    // Padding is not part of the canonical form, and the length must match exactly.
    EXPECT_FALSE(canonicalBytes(canonical + "=", 32));
    EXPECT_FALSE(canonicalBytes(canonical, 31));
    std::string plus = canonical;
    plus[0] = '+';
    EXPECT_FALSE(canonicalBytes(plus, 32)); // "+" decodes but is not the canonical alphabet
    // Non-zero trailing bits decode to the same bytes but are not the canonical text.
    EXPECT_FALSE(canonicalBytes("AB", 1));
    // "AA" is canonical for one zero byte because its four leftover bits are all zero.
    EXPECT_TRUE(canonicalBytes("AA", 1));
}

} // namespace
} // namespace lumaret
