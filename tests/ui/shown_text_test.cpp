#include "ui/shown_text.h"

#include "long_texts.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

QString times(const QString& part, int count) {
    QString whole;
    for (int i = 0; i < count; ++i) {
        whole += part;
    }
    return whole;
}

// Where a text too long for its view is cut: never inside a character the reader sees as one
// (a surrogate pair, an emoji with its modifier, a flag, a letter with its marks), unless that one
// character is longer than the view allows; then never inside a code point.
TEST(ShownTextTest, CutsBetweenCharactersWithinTheLimit) {
    const QString thumbJoined = QStringLiteral("👍\u200d");
    struct Case {
        const char* name;
        QString text;
        qsizetype limit;
        QString shown;
    };
    const Case cases[] = {
        {"fits", QStringLiteral("读书会"), 60, QStringLiteral("读书会")},
        {"exactly the limit", QStringLiteral("abcd"), 4, QStringLiteral("abcd")},
        {"one over", QStringLiteral("abcde"), 4, QStringLiteral("abc…")},
        {"empty", QString(), 4, QString()},
        {"surrogate pair at the cut", QStringLiteral("ab😀😀"), 4, QStringLiteral("ab…")},
        {"pair ends at the cut", QStringLiteral("a😀😀"), 4, QStringLiteral("a😀…")},
        {"skin tone after the cut", QStringLiteral("a👍🏽b"), 4, QStringLiteral("a…")},
        {"flags", QStringLiteral("🇨🇳🇯🇵🇺🇸"), 6, QStringLiteral("🇨🇳…")},
        {"combining marks", QStringLiteral("e\u0301e\u0301e\u0301"), 4, QStringLiteral("e\u0301…")},
        {"joined family", QStringLiteral("你👨‍👩‍👧‍👦好"), 10, QStringLiteral("你…")},
        {"one letter under many marks", QStringLiteral("a") + times(QStringLiteral("\u0301"), 100), 10,
         QStringLiteral("a") + times(QStringLiteral("\u0301"), 8) + QStringLiteral("…")},
        {"a chain of joined emoji, cut after a joiner", times(thumbJoined, 100), 10,
         times(thumbJoined, 3) + QStringLiteral("…")},
        {"a chain of joined emoji, cut in a pair", times(thumbJoined, 100), 8,
         times(thumbJoined, 2) + QStringLiteral("…")},
        {"a chain of joined emoji after a few letters", QStringLiteral("abc") + times(thumbJoined, 100), 60,
         QStringLiteral("abc") + times(thumbJoined, 18) + QStringLiteral("👍…")},
        {"no room but the ellipsis", QStringLiteral("abc"), 1, QStringLiteral("…")},
        {"no room at all", QStringLiteral("abc"), 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownText(c.text, c.limit), c.shown);
        EXPECT_EQ(shownText(c.text.toStdString(), c.limit), c.shown);
        EXPECT_LE(shownText(c.text, c.limit).size(), c.limit);
    }
}

// The UTF-8 form is read only as far as the cut needs: a text of 400,000 units gives the same
// beginning as its whole conversion, whichever width its characters take.
TEST(ShownTextTest, TheUtf8FormGivesTheSameCutAsTheWholeText) {
    for (const test::LongText& big : test::longTexts()) {
        SCOPED_TRACE(big.kind);
        for (const qsizetype limit : {60, 80, 267, 400}) {
            const QString shown = shownText(big.text.toStdString(), limit);
            EXPECT_EQ(shown, shownText(big.text, limit));
            EXPECT_TRUE(test::shownWithin(shown, big.text, limit)) << limit;
        }
    }
}

} // namespace
} // namespace lumaret
