/*
 * Checks the composer's keyboard and editing rules as pure functions, with no widget involved.
 * composerKeyDecision maps a described key event to a flag and an action, and listKeyOf decides
 * which Qt keys count as list keys depending on whether the composer or the list has focus.
 * insertLineBreak and limitComposerEdit both return the new text and caret, or nullopt when
 * nothing is to change. Lengths are counted in UTF-16 units against kComposerMaxLength, which
 * these cases show to be 1000.
 */
#include "ui/composer_key_rule.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Enter sends and Shift+Enter breaks the line; Tab never types into the draft: it and Shift+Tab take
// the focus on, and the list keys move the message list; an input method's composition keeps
// every key.
TEST(ComposerKeyRuleTest, KeyDecisions) {
    using A = ComposerKeyAction;
    struct Case {
        const char* name;
        ComposerKey key;
        ComposerKeyDecision expected;
    };
    // Repeats and key-ups of Enter keep the flag true with no action, so they are neither sent
    // twice nor left to the field. Modified Enter, control+tab and any key during composition give
    // false, leaving the key to the field or input method. Tab repeats still move the focus,
    // unlike Enter repeats.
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
        {"tab", {.tab = true}, {true, A::FocusNext}},
        {"tab repeat", {.repeat = true, .tab = true}, {true, A::FocusNext}},
        {"tab key-up", {.keyDown = false, .tab = true}, {false, A::None}},
        {"shift+tab", {.shift = true, .backtab = true}, {true, A::FocusPrevious}},
        {"control+tab stays the field's", {.control = true, .tab = true}, {false, A::None}},
        {"tab while composing", {.composing = true, .tab = true}, {false, A::None}},
        {"page up", {.list = ListKey::PageUp}, {true, A::ScrollList}},
        {"control+end", {.control = true, .list = ListKey::End}, {true, A::ScrollList}},
        {"page down key-up", {.keyDown = false, .list = ListKey::PageDown}, {false, A::None}},
        {"page up while composing", {.composing = true, .list = ListKey::PageUp}, {false, A::None}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(composerKeyDecision(c.key), c.expected);
    }
}

// Which keys move the list: from the composer Home and End stay with the caret.
TEST(ComposerKeyRuleTest, ListKeysFromTheComposerAndFromTheList) {
    struct KeyCase {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool fromComposer;
        ListKey expected;
    };
    // Shift turns a list key into a selection key and Alt disables it. From the composer, Home and
    // End need Control. From the list, they work either bare or with Control.
    const KeyCase keys[] = {
        {"page up", Qt::Key_PageUp, Qt::NoModifier, true, ListKey::PageUp},
        {"keypad page down", Qt::Key_PageDown, Qt::KeypadModifier, true, ListKey::PageDown},
        {"shift+page up selects", Qt::Key_PageUp, Qt::ShiftModifier, true, ListKey::None},
        {"home in the composer", Qt::Key_Home, Qt::NoModifier, true, ListKey::None},
        {"control+home in the composer", Qt::Key_Home, Qt::ControlModifier, true, ListKey::Start},
        {"control+end in the composer", Qt::Key_End, Qt::ControlModifier, true, ListKey::End},
        {"control+shift+end selects", Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier, true,
         ListKey::None},
        {"home in the list", Qt::Key_Home, Qt::NoModifier, false, ListKey::Start},
        {"end in the list", Qt::Key_End, Qt::NoModifier, false, ListKey::End},
        {"control+end in the list", Qt::Key_End, Qt::ControlModifier, false, ListKey::End},
        {"alt+home", Qt::Key_Home, Qt::AltModifier, false, ListKey::None},
        {"a letter", Qt::Key_A, Qt::NoModifier, false, ListKey::None},
    };
    for (const KeyCase& c : keys) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listKeyOf(c.key, c.modifiers, c.fromComposer), c.expected);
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
    // A draft of exactly the limit, so inserting anything without a selection has no room.
    const QString full(kComposerMaxLength, QLatin1Char('x'));
    // The caret lands just after the inserted newline. A backwards selection is ordered first, and
    // -1 bounds append at the end. Replacing a selection frees room: in the "full" case, 2 units
    // leave and 1 comes in.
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

// Whatever the caret or the selection, the draft's own text stays and only the inserted text is
// cut to what fits.
TEST(ComposerKeyRuleTest, AnEditPastTheLimitCutsOnlyTheInsertedText) {
    struct Case {
        const char* name;
        QString before;
        QString after;
        std::optional<ComposerEdit> expected;
    };
    // 990 units leave room for 10 more, which is why each paste below keeps only paste.left(10).
    const QString draft = QString(495, QLatin1Char('a')) + QString(495, QLatin1Char('z')); // 990 units
    const QString paste = QStringLiteral("0123456789ABCDEFGHIJ");                          // 20 units
    const QString huge(10000, QLatin1Char('p'));
    const QString emoji = QString::fromUtf8("😀");                   // two units
    const QString family = QString::fromUtf8("👨‍👩‍👧"); // one character of eight units
    // Worked numbers: a middle insert keeps 10 units, caret 495+10=505. Replacing 100..105 frees 5
    // units, so 15 fit and the caret is at 115. A full draft drops the inserted "b" and keeps the
    // caret at 500. The 989-unit draft fits five emoji (999), since a sixth would reach 1001. The
    // eight-unit family cannot fit into 5 free units, so it is dropped whole and the caret stays
    // at 995.
    const Case cases[] = {
        {"within the limit", draft, draft + paste.left(10), std::nullopt},
        {"caret at the start", draft, paste + draft, ComposerEdit{paste.left(10) + draft, 10}},
        {"caret in the middle", draft, draft.left(495) + paste + draft.mid(495),
         ComposerEdit{draft.left(495) + paste.left(10) + draft.mid(495), 505}},
        {"caret at the end", draft, draft + paste, ComposerEdit{draft + paste.left(10), 1000}},
        {"selection replaced", draft, draft.left(100) + paste + draft.mid(105),
         ComposerEdit{draft.left(100) + paste.left(15) + draft.mid(105), 115}},
        {"paste of 10,000 units", draft, draft.left(3) + huge + draft.mid(3),
         ComposerEdit{draft.left(3) + huge.left(10) + draft.mid(3), 13}},
        {"paste of 10,000 units into an empty field", QString(), huge, ComposerEdit{huge.left(1000), 1000}},
        {"a full draft takes nothing", QString(1000, QLatin1Char('a')),
         QString(500, QLatin1Char('a')) + QStringLiteral("b") + QString(500, QLatin1Char('a')),
         ComposerEdit{QString(1000, QLatin1Char('a')), 500}},
        {"never half a surrogate pair", draft.left(989), draft.left(989) + emoji.repeated(6),
         ComposerEdit{draft.left(989) + emoji.repeated(5), 999}},
        {"never half of a joined emoji", QString(995, QLatin1Char('a')),
         QString(995, QLatin1Char('a')) + family, ComposerEdit{QString(995, QLatin1Char('a')), 995}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = limitComposerEdit(c.before, c.after);
        EXPECT_EQ(edit, c.expected);
        if (edit) {
            // Every returned edit, whatever the case, must stay within the limit.
            EXPECT_LE(edit->text.size(), kComposerMaxLength);
        }
    }
}

} // namespace
} // namespace lumaret
