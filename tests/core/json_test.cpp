/*
 * Tests the JSON layer: parseJson's nesting limit, parseSecretJson parsing the same values as
 * parseJson while keeping input text out of its error messages, and wipeJson zero-filling strings
 * in place.
 */
#include "core/errors.h"
#include "core/json.h"

#include <gtest/gtest.h>

using namespace lumaret;

namespace {

// Puts depth opening brackets before inner and as many closing ones after it.
std::string nested(int depth, char open, char close, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), open) + inner +
           std::string(static_cast<std::size_t>(depth), close);
}

TEST(ParseJson, NestingIsLimitedSoCopyingAValueCannotExhaustTheStack) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Wraps 1 in kMaxJsonDepth objects, so the text sits exactly at the limit. One enclosing array
    // then exceeds it.
    std::string objects = "1";
    for (int i = 0; i < kMaxJsonDepth; ++i) {
        objects = "{\"k\":" + objects + "}";
    }
    const std::vector<Case> cases{
        {"arrays at the limit", nested(kMaxJsonDepth, '[', ']', "1"), true},
        {"arrays one deeper", nested(kMaxJsonDepth + 1, '[', ']', "1"), false},
        {"objects at the limit", objects, true},
        {"objects one deeper", "[" + objects + "]", false},
        {"far deeper", nested(300000, '[', ']', ""), false},
        {"brackets inside texts do not nest", "[\"" + std::string(1000, '[') + "\\\"{\"]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const Json value = parseJson(c.text);
            const Json copy = value; // a copy recurses through every level
            // Round-tripping through compactJson gives the input back because these texts contain
            // no white space.
            EXPECT_EQ(compactJson(copy), c.text);
        } else {
            EXPECT_THROW(parseJson(c.text), FormatError);
        }
    }
}

TEST(SecretJson, ParsesLikeParseJsonAndItsErrorsQuoteNoInput) {
    const std::string text = R"({"secret":"c2VjcmV0LXZhbHVlLW9mLWEta2V5","n":[1,2.5,{"k":"v"}]})";
    EXPECT_EQ(parseSecretJson(text), parseJson(text));
    // Each text breaks inside the secret: unterminated, unquoted, and with the invalid escape \q.
    for (const std::string broken :
         {R"({"secret":"c2VjcmV0LXZhbHVlLW9m)", R"({"secret":c2VjcmV0LXZhbHVlLW9m})",
          R"({"secret":"c2VjcmV0LXZhbHVlLW9m\q"})"}) {
        SCOPED_TRACE(broken);
        try {
            parseSecretJson(broken);
            ADD_FAILURE() << "parsed";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message().find("c2VjcmV0"), std::string::npos) << e.message();
            EXPECT_NE(e.message().find("JSON 格式无效: "), std::string::npos) << e.message();
        }
    }

    Json value = parseSecretJson(text);
    wipeJson(value);
    // 28 is the secret's length. Wiping keeps lengths, zero-fills characters and leaves numbers
    // untouched.
    EXPECT_EQ(value["secret"].get<std::string>(), std::string(28, '\0')) << "same length, zero-filled";
    EXPECT_EQ(value["n"][2]["k"].get<std::string>(), std::string(1, '\0'));
    EXPECT_EQ(value["n"][1], 2.5);
}

} // namespace
