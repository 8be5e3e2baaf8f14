#include "ui/emoji_text.h"
#include "ui/theme_model.h"

#include <QFont>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

QString repeated(const QString& part, int times) {
    QString whole;
    whole.reserve(part.size() * times);
    for (int i = 0; i < times; ++i) {
        whole += part;
    }
    return whole;
}

// Sequences that no emoji is as long as are never drawn as one image: a chain of joiners is drawn
// one emoji at a time, a base with a pile of marks as text. Real sequences stay whole.
TEST(EmojiTextTest, SequencesLongerThanAnyEmojiAreNotOneImage) {
    using Pieces = QList<EmojiTextPiece>;
    const QString joiner(QChar(0x200D));
    const QString thumb = QStringLiteral("👍");
    auto emoji = [](const QString& piece) { return EmojiTextPiece{piece, true}; };
    auto text = [](const QString& piece) { return EmojiTextPiece{piece, false}; };

    Pieces chainPieces;
    for (int i = 0; i < 1270; ++i) {
        if (i > 0) {
            chainPieces.append(text(joiner));
        }
        chainPieces.append(emoji(thumb));
    }
    const QString marked = thumb + repeated(QString(QChar(0x0301)), 3000);
    struct Case {
        const char* name;
        QString text;
        Pieces pieces;
    };
    const Case cases[] = {
        // The longest sequences in use: a couple with two skin tones, a subdivision flag, a family.
        {"kiss with skin tones",
         QStringLiteral("👩🏿‍❤️‍💋‍👩🏻"),
         {emoji(QStringLiteral("👩🏿‍❤️‍💋‍👩🏻"))}},
        {"subdivision flag",
         QStringLiteral("🏴󠁧󠁢󠁳󠁣󠁴󠁿"),
         {emoji(QStringLiteral("🏴󠁧󠁢󠁳󠁣󠁴󠁿"))}},
        {"family",
         QStringLiteral("👨‍👩‍👧‍👦!"),
         {emoji(QStringLiteral("👨‍👩‍👧‍👦")), text(QStringLiteral("!"))}},
        {"short made-up chain",
         repeated(thumb + joiner, 3) + thumb,
         {emoji(repeated(thumb + joiner, 3) + thumb)}},
        {"1,270 emoji joined", repeated(thumb + joiner, 1269) + thumb, chainPieces},
        {"a base and 3,000 marks", QStringLiteral("好") + marked, {text(QStringLiteral("好") + marked)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pieces pieces = splitColourEmoji(c.text, ThemeModel::textFamilies());
        EXPECT_EQ(pieces.size(), c.pieces.size());
        EXPECT_TRUE(pieces == c.pieces);
    }
}

// Restores the program's own budget when a test has lowered it.
class EmojiCacheBudget : public ::testing::Test {
protected:
    void TearDown() override { setColourEmojiCacheBudget(0); }
};

// Everything the caches keep counts against their bound: the sequence and font in every key, and
// the sizes as well as the images. Long distinct sequences (a hostile member's) stay within it.
TEST_F(EmojiCacheBudget, LongDistinctSequencesStayWithinTheBound) {
    constexpr qsizetype kBudget = 256 * 1024;
    setColourEmojiCacheBudget(kBudget);
    ASSERT_EQ(colourEmojiCacheBudget(), kBudget);
    QFont face;
    face.setFamilies({ThemeModel::textFamilies().last()});
    face.setPixelSize(15);
    const QString mark(QChar(0x0301));
    for (int i = 0; i < 300; ++i) {
        const QString sequence = QStringLiteral("👍") + repeated(mark, 600 + i);
        EXPECT_GT(colourEmojiSize(sequence, face).width(), 0);
        EXPECT_FALSE(colourEmojiImage(sequence, face, 1.0).isNull());
    }
    const ColourEmojiCacheUse use = colourEmojiCacheUse();
    EXPECT_GT(use.entries, 0);
    EXPECT_LE(use.bytes, kBudget);
}

} // namespace
} // namespace lumaret
