/*
 * Checks that a length limit attached to a QML text input cuts only the committed text, and never
 * splits a surrogate pair, a combining mark or joined emoji. Each case builds a fresh input, sets
 * its text and selection, attaches the limit, then sends one input method commit. It compares the
 * resulting text, checks it is well-formed UTF-16 and checks the cursor. A second test checks the
 * group form's Enter, outside-click and counter rules for typed names.
 */
#include "ui/create_group_form.h"
#include "ui/length_limit.h"
#include "ui/offline_networking.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>

namespace lumaret {
namespace {

// No half of a surrogate pair without its other half.
bool validUtf16(const QString& text) {
    // A valid high surrogate consumes its low partner, so the loop only meets a low surrogate on
    // its own when it is unpaired; an empty string passes.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) {
                return false;
            }
            ++i;
        } else if (text[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

QString repeat(const QString& text, int times) {
    return text.repeated(times);
}

// Two UTF-16 units, so it fits only when at least two units are free.
const QString kSmile = QStringLiteral("😀");
// Three people joined into one character (eight units).
const QString kFamily = QStringLiteral("👨‍👩‍👧");
// "e" and a combining acute accent: one character of two units.
const QString kAccented = QStringLiteral("e\u0301");

struct LimitCase {
    const char* name;
    int maximum;
    QString before;
    int selectionStart;
    int selectionEnd;
    QString inserted; // what the input method commits over the selection
    QString after;
    int cursor;
};

// A text input held by the limit, as the length-limited fields hold theirs; every edit arrives as
// an input method's commit (typing, a paste, an emoji picker) over the selection.
TEST(LengthLimitTest, OnlyTheInsertedTextIsCutAtACharacterBoundary) {
    // The cases assume 60 units: for example, 58 units plus a two-unit emoji exactly fills the
    // field.
    const int name = CreateGroupForm::kMaxLength;
    const QString a = QStringLiteral("a");
    // Trace of the selection case: removing units 10 to 20 of 60 leaves 50 and 10 free units, so 5
    // of the 7 emoji fit and the cursor lands at 10 + 10 = 20.
    const LimitCase cases[] = {
        {"group name: 59 units and an emoji leave the 59", name, repeat(a, 59), 59, 59, kSmile, repeat(a, 59),
         59},
        {"group name: 58 units and an emoji fill it", name, repeat(a, 58), 58, 58, kSmile,
         repeat(a, 58) + kSmile, 60},
        {"group name: a paste into the middle keeps the text after it", name,
         repeat(a, 50) + QStringLiteral("xyz"), 50, 50, QStringLiteral("0123456789"),
         repeat(a, 50) + QStringLiteral("0123456xyz"), 57},
        {"group name: a selection replaced by more emoji than fit", name, repeat(a, 60), 10, 20,
         repeat(kSmile, 7), repeat(a, 10) + repeat(kSmile, 5) + repeat(a, 40), 20},
        {"group name: a letter keeps its accent or goes with it", name, repeat(a, 59), 59, 59, kAccented,
         repeat(a, 59), 59},
        {"group name: joined emoji are not split", name, repeat(a, 55), 55, 55, kFamily, repeat(a, 55), 55},
        {"group name: a full field takes nothing more", name, repeat(a, 60), 0, 0, QStringLiteral("b"),
         repeat(a, 60), 0},
        {"group name: an edit within the limit stays as typed", name, QStringLiteral("周末"), 2, 2,
         QStringLiteral("出走") + kSmile, QStringLiteral("周末出走") + kSmile, 6},
        {"no limit", -1, repeat(a, 60), 60, 60, kSmile, repeat(a, 60) + kSmile, 62},
    };
    QQmlEngine engine;
    installOfflineNetworking(engine);
    QQmlComponent component(&engine);
    // One component is compiled once, and each case creates its own input from it, so no text or
    // limit carries over between cases.
    component.setData("import QtQuick\nTextInput {}\n", QUrl(QStringLiteral("qrc:/ui-test/Input.qml")));
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QObject> input(component.create());
        ASSERT_NE(input, nullptr) << component.errorString().toStdString();
        input->setProperty("text", c.before);
        LengthLimit limit;
        limit.setMaximum(c.maximum);
        limit.setTarget(input.get());
        // The cursor goes to the selection's end first, and a range is selected only when start
        // and end differ, so an empty selection means a plain insert.
        input->setProperty("cursorPosition", c.selectionEnd);
        if (c.selectionStart != c.selectionEnd) {
            QMetaObject::invokeMethod(input.get(), "select", Q_ARG(int, c.selectionStart),
                                      Q_ARG(int, c.selectionEnd));
        }

        QInputMethodEvent commit;
        commit.setCommitString(c.inserted);
        // The commit carries no preedit text, so it replaces the selection outright, as a finished
        // paste or emoji pick would.
        QCoreApplication::sendEvent(input.get(), &commit);

        const QString shown = input->property("text").toString();
        EXPECT_EQ(shown, c.after);
        // Every kept insertion must end on a whole character, so no case may leave half a pair.
        EXPECT_TRUE(validUtf16(shown));
        EXPECT_EQ(input->property("cursorPosition").toInt(), c.cursor);
    }
}

struct NameCase {
    const char* name;
    QString typed;
    bool enterCreates;
    bool outsideClickCloses;
    QString counter;
};

TEST(CreateGroupFormTest, EnterCreatesAValidNameAndAClickOutsideNeverDropsATypedOne) {
    // The counter counts units as typed, blanks included, while Enter needs something other than
    // blanks: "  读书会 " shows 6 and creates. Only an empty name lets an outside click close the
    // form, so a blanks-only name is kept too.
    const NameCase cases[] = {
        {"nothing typed", QString(), false, true, QStringLiteral("0 / 60")},
        {"blanks only", QStringLiteral("   "), false, false, QStringLiteral("3 / 60")},
        {"a name", QStringLiteral("周末出走计划"), true, false, QStringLiteral("6 / 60")},
        {"a name with blanks around it", QStringLiteral("  读书会 "), true, false, QStringLiteral("6 / 60")},
        {"sixty units", QStringLiteral("a").repeated(60), true, false, QStringLiteral("60 / 60")},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        CreateGroupForm form;
        form.setName(c.typed);
        EXPECT_EQ(form.enterCreates(), c.enterCreates);
        EXPECT_EQ(form.outsideClickCloses(), c.outsideClickCloses);
        EXPECT_EQ(form.counter(), c.counter);
    }
}

} // namespace
} // namespace lumaret
