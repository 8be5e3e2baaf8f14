#include "ui/composer_key_rule.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(ComposerKeyRuleTest, EnterDecisions) {
    using A = ComposerKeyAction;
    struct Case {
        const char* name;
        ComposerKey key;
        ComposerKeyDecision expected;
    };
    const Case cases[] = {
        {"other key", {.enter = false}, {false, A::None}},
        {"enter", {.enter = true}, {true, A::Send}},
        {"enter repeat", {.enter = true, .repeat = true}, {true, A::None}},
        {"enter key-up", {.enter = true, .keyDown = false}, {true, A::None}},
        {"control/alt/meta enter", {.enter = true, .control = true}, {false, A::None}},
        {"shift+control enter", {.enter = true, .shift = true, .control = true}, {false, A::None}},
        {"enter while composing", {.enter = true, .composing = true}, {false, A::None}},
        {"shift enter while composing", {.enter = true, .shift = true, .composing = true}, {false, A::None}},
        {"shift enter", {.enter = true, .shift = true}, {true, A::LineBreak}},
        {"shift enter repeat", {.enter = true, .shift = true, .repeat = true}, {true, A::None}},
        {"shift enter key-up", {.enter = true, .shift = true, .keyDown = false}, {true, A::None}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(composerKeyDecision(c.key), c.expected);
    }
}

TEST(ComposerKeyRuleTest, LineBreakReplacesTheSelectionWithinTheLimit) {
    struct Case {
        const char* name;
        QString text;
        int start;
        int end;
        std::optional<ComposerEdit> expected;
    };
    const QString full(kComposerMaxLength, QLatin1Char('x'));
    const Case cases[] = {
        {"caret in the middle", "abcd", 2, 2, ComposerEdit{"ab\ncd", 3}},
        {"selection replaced", "abcdef", 1, 4, ComposerEdit{"a\nef", 2}},
        {"backwards selection", "abcdef", 4, 1, ComposerEdit{"a\nef", 2}},
        {"no valid selection appends", "abc", -1, -1, ComposerEdit{"abc\n", 4}},
        {"empty field", "", 0, 0, ComposerEdit{"\n", 1}},
        {"full with a caret stays", full, 10, 10, std::nullopt},
        {"full with a selection fits", full, 10, 12, ComposerEdit{full.left(10) + "\n" + full.mid(12), 11}},
        // The limit counts UTF-16 units: 999 units and a surrogate pair do not take one more.
        {"surrogate pairs count twice", QString(998, QLatin1Char('x')) + QString::fromUtf8("😀"), 0, 0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(insertLineBreak(c.text, c.start, c.end), c.expected);
    }
}

} // namespace
} // namespace lumaret
