#include "core/errors.h"
#include "core/json.h"

#include <gtest/gtest.h>

using namespace lumaret;

namespace {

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
            EXPECT_EQ(compactJson(copy), c.text);
        } else {
            EXPECT_THROW(parseJson(c.text), FormatError);
        }
    }
}

} // namespace
