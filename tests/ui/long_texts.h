#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaret::test {

// A text of one kind whose layout is dear: wide CJK, letters under combining marks, colour emoji,
// and emoji joined into one endless sequence.
struct LongText {
    const char* kind;
    QString text;
};

// Texts of `units` UTF-16 units of each kind. At 400,000 units each fits, in UTF-8, in one reply of
// the relay (2 MiB), the largest name or service text a relay can send.
inline std::vector<LongText> longTexts(qsizetype units = 400000) {
    const std::pair<const char*, QString> parts[] = {
        {"CJK", QStringLiteral("长")},
        {"combining marks", QStringLiteral("e\u0301\u0302")},
        {"emoji", QStringLiteral("😀")},
        {"joined emoji", QStringLiteral("👍\u200d")},
    };
    std::vector<LongText> texts;
    for (const auto& [kind, part] : parts) {
        QString text;
        text.reserve(units + part.size());
        while (text.size() < units) {
            text += part;
        }
        text.truncate(units);
        texts.push_back({kind, text});
    }
    return texts;
}

// `shown` is what a view may show of `full`: at most `limit` units; `full` itself when it fits,
// else a prefix of it that ends on a whole character, followed by "…".
inline ::testing::AssertionResult shownWithin(const QString& shown, const QString& full, qsizetype limit) {
    if (shown.size() > limit) {
        return ::testing::AssertionFailure() << "shows " << shown.size() << " units, more than " << limit;
    }
    if (full.size() <= limit) {
        return shown == full ? ::testing::AssertionSuccess()
                             : ::testing::AssertionFailure() << "a text that fits is changed";
    }
    if (!shown.endsWith(QChar(0x2026))) {
        return ::testing::AssertionFailure() << "a cut text ends without an ellipsis";
    }
    const QStringView prefix = QStringView(shown).chopped(1);
    if (prefix.isEmpty() || !full.startsWith(prefix)) {
        return ::testing::AssertionFailure() << "the shown part is not the text's beginning";
    }
    if (prefix.back().isHighSurrogate()) {
        return ::testing::AssertionFailure() << "the cut splits a character";
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult shownWithin(const QString& shown, const std::string& full,
                                              qsizetype limit) {
    return shownWithin(shown, QString::fromStdString(full), limit);
}

} // namespace lumaret::test
