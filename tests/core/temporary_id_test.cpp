#include "core/temporary_id.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace lumaret {
namespace {

// Each case pairs a string with its expected validity; the rejected ones each break a single part
// of the pattern: the alphabet, case, length, dot character, prefix, or surrounding text.
TEST(TemporaryId, ValidityFollowsThePattern) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"临时·23456Z", true},   {"临时·ABCDEF", true},   {"临时·A1BCDE", false}, // digit 1
        {"临时·A0BCDE", false},                                                   // digit 0
        {"临时·AIBCDE", false},                                                   // letter I
        {"临时·AOBCDE", false},                                                   // letter O
        {"临时·abcdef", false},                                                   // lower case
        {"临时·ABCDE", false},                                                    // five characters
        {"临时·ABCDEFG", false},                                                  // seven characters
        {"临时・ABCDEF", false}, // U+30FB instead of the middle dot
        {"临时ABCDEF", false},   // no dot
        {"旧ID·ABCDEF", false},  {" 临时·ABCDEF", false}, {"", false},
    };
    for (const auto& c : cases) {
        // Streaming the text names the failing case in the test output.
        EXPECT_EQ(TemporaryId::isValid(c.text), c.valid) << c.text;
    }
}

TEST(TemporaryId, GenerateMapsEachRandomByteOntoTheAlphabet) {
    const RandomSource scripted = [](std::size_t n) {
        // One byte is asked for each of the six characters.
        EXPECT_EQ(n, 6u);
        // Only the low five bits count, so 32 (32 & 31 = 0) and 255 (255 & 31 = 31) land on the
        // same characters as 0 and 31.
        return Bytes{0, 1, 31, 32, 255, 8};
    };
    // byte & 31 picks the character: 0 -> '2', 1 -> '3', 31 -> 'Z', 32 -> '2', 255 -> 'Z', 8 -> 'A'.
    EXPECT_EQ(TemporaryId::generate(std::nullopt, scripted), "临时·23Z2ZA");
}

TEST(TemporaryId, GenerateDrawsAgainWhileItEqualsThePreviousId) {
    // The first two draws both spell ABCDEF (8..13 map to A..F), equal to the previous ID, so
    // generate must draw a third time, whose last byte 14 gives G.
    std::deque<Bytes> draws{{8, 9, 10, 11, 12, 13}, {8, 9, 10, 11, 12, 13}, {8, 9, 10, 11, 12, 14}};
    const RandomSource scripted = [&](std::size_t) {
        Bytes next = draws.front();
        draws.pop_front();
        return next;
    };
    const std::string previous = "临时·ABCDEF";
    EXPECT_EQ(TemporaryId::generate(previous, scripted), "临时·ABCDEG");
    // An empty queue proves exactly three draws were taken.
    EXPECT_TRUE(draws.empty());
}

TEST(TemporaryId, SecureDrawsAreValidAndVaried) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = TemporaryId::generate();
        EXPECT_TRUE(TemporaryId::isValid(id)) << id;
        seen.insert(id);
    }
    // With 32^6 possible IDs, more than nine repeats in 200 draws fails the test.
    EXPECT_GT(seen.size(), 190u);
}

// The label is the legacy prefix, a dot and the first six characters upper-cased; shorter IDs are
// taken whole and an empty one leaves only prefix and dot.
TEST(TemporaryId, LegacyLabelTakesTheFirstSixCharactersInUpperCase) {
    const struct {
        const char* deviceId;
        const char* label;
    } cases[] = {
        {"ab-_cdEFghijklmnopqrstuvwxyz0123456789ABCDE", "旧ID·AB-_CD"},
        {"x_y", "旧ID·X_Y"},
        {"", "旧ID·"},
        // Characters, not bytes: a multi-byte character is neither cut nor counted twice.
        {"éabcdefg", "旧ID·ÉABCDE"},
        {"a😀bcdefg", "旧ID·A😀BCDE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TemporaryId::legacy(c.deviceId), c.label) << c.deviceId;
    }
}

} // namespace
} // namespace lumaret
