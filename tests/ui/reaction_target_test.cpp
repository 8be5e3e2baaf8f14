/*
 * Tests that a reaction target follows its message through list updates and reports when the
 * message disappears. It also covers the key bindings of a focused message, a bubble's accessible
 * name, and how text splits between colour-emoji and text faces.
 */
#include "ui/emoji_text.h"
#include "ui/message_bubble_style.h"
#include "ui/message_list_model.h"
#include "ui/reaction_target.h"
#include "ui/theme_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Builds a stored text message whose sender id is derived from its message id, with optional
// reaction summaries.
ChatMessage listed(const std::string& id, std::vector<ReactionSummary> reactions = {}) {
    ChatMessage m;
    m.envelope.messageId = id;
    m.envelope.senderId = "device-" + id;
    m.text = "hi";
    m.state = "stored";
    m.reactions = std::move(reactions);
    return m;
}

class ReactionTargetTest : public ::testing::Test {
protected:
    MessageListModel model;
    ReactionTarget target;
    // Counts each time the target reports that its message left the list.
    QSignalSpy gone{&target, &ReactionTarget::gone};

    // The target watches the list model from the start, so every later apply is seen.
    void SetUp() override { target.setMessages(&model); }
    void apply(const std::vector<ChatMessage>& messages) {
        model.apply(messages, "https://relay.example|g1");
    }
};

TEST_F(ReactionTargetTest, StaysWhileOtherRowsComeAndGoAndLeavesWithItsMessage) {
    // m2's 👍 summary is the one flagged true, and opening m2 reports it as mineEmoji.
    apply({listed("m1"), listed("m2", {{"\U0001F602", 2, false}, {"\U0001F44D", 1, true}})});
    // Opening an id that is not in the list fails and leaves no message targeted.
    EXPECT_FALSE(target.open(QStringLiteral("unknown")));
    EXPECT_TRUE(target.messageId().isEmpty());
    ASSERT_TRUE(target.open(QStringLiteral("m2")));
    EXPECT_EQ(target.mineEmoji(), QStringLiteral("👍"));

    // Messages arrive, an older one leaves, the target's reactions change: it stays.
    apply({listed("m2"), listed("m3"), listed("m4")});
    EXPECT_EQ(target.messageId(), QStringLiteral("m2"));
    // mineEmoji is re-read from the new rows: m2 now has no reactions, so it is empty.
    EXPECT_TRUE(target.mineEmoji().isEmpty());
    EXPECT_EQ(gone.count(), 0);

    apply({listed("m3"), listed("m4")});
    // Once m2 leaves, the target clears its id and emits gone exactly once.
    EXPECT_TRUE(target.messageId().isEmpty());
    EXPECT_EQ(gone.count(), 1);

    // The list empties when the group closes; a closed picker is not asked to close again.
    ASSERT_TRUE(target.open(QStringLiteral("m4")));
    // An emptied list also counts as the open message leaving.
    apply({});
    EXPECT_EQ(gone.count(), 2);
    // No message is open here, so a new list emits nothing.
    apply({listed("m5")});
    EXPECT_EQ(gone.count(), 2);
}

// The keys of a focused message: the context-menu key or Shift+F10 alone open the picker,
// Control+C copies a text, Enter or Space plays a voice message.
TEST(ReactionPickerKeyTest, KeysOfTheFocusedMessage) {
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool opens;
        bool copies;
        bool plays;
    };
    // Modifiers must match exactly, except that a keypad modifier is accepted: Control with Menu,
    // or Shift with Return, turns the action off.
    const Case cases[] = {
        {Qt::Key_Menu, Qt::NoModifier, true, false, false},
        {Qt::Key_Menu, Qt::KeypadModifier, true, false, false},
        {Qt::Key_Menu, Qt::ControlModifier, false, false, false},
        {Qt::Key_F10, Qt::ShiftModifier, true, false, false},
        {Qt::Key_F10, Qt::NoModifier, false, false, false},
        {Qt::Key_F10, Qt::ShiftModifier | Qt::ControlModifier, false, false, false},
        {Qt::Key_Return, Qt::NoModifier, false, false, true},
        {Qt::Key_Enter, Qt::KeypadModifier, false, false, true},
        {Qt::Key_Space, Qt::NoModifier, false, false, true},
        {Qt::Key_Return, Qt::ShiftModifier, false, false, false},
        {Qt::Key_C, Qt::ControlModifier, false, true, false},
        {Qt::Key_C, Qt::NoModifier, false, false, false},
        {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.modifiers.toInt());
        EXPECT_EQ(opensReactionPicker(c.key, c.modifiers), c.opens);
        EXPECT_EQ(copiesMessage(c.key, c.modifiers), c.copies);
        EXPECT_EQ(playsVoice(c.key, c.modifiers), c.plays);
    }
}

TEST(MessageBubbleStyleTest, AccessibleNameReadsSenderBodyTimeAndState) {
    // Duration -1 with a body reads the text. An empty body with 4200 ms reads as a voice message
    // of "4.2 秒".
    EXPECT_EQ(bubbleAccessibleName(QStringLiteral("临时·ABC123"), QStringLiteral("一起吃饭吗"), -1,
                                   QStringLiteral("09:05"), QStringLiteral("已暂存")),
              QStringLiteral("临时·ABC123：一起吃饭吗，09:05，已暂存"));
    EXPECT_EQ(bubbleAccessibleName(QStringLiteral("临时·ABC123"), QString(), 4200, QStringLiteral("23:59"),
                                   QStringLiteral("点对点收到")),
              QStringLiteral("临时·ABC123：变声语音 · 4.2 秒，23:59，点对点收到"));
}

// Which sequences the colour face draws, with the theme's chain: emoji presentation asked for,
// or a character that only the colour face has; everything else stays in the text faces.
TEST(SplitColourEmojiTest, SequencesForTheColourFaceAndRunsForTheText) {
    using Pieces = QList<EmojiTextPiece>;
    auto text = [](const char* piece) { return EmojiTextPiece{QString::fromUtf8(piece), false}; };
    // The flag marks a piece for the colour face; false keeps it in the text faces.
    auto emoji = [](const char* piece) { return EmojiTextPiece{QString::fromUtf8(piece), true}; };
    struct Case {
        const char* text;
        Pieces pieces;
    };
    // Bare symbols without VS16 stay as text. A keycap, a ZWJ sequence, a skin-toned emoji and a
    // flag each stay whole as one colour piece. Markup characters pass through untouched.
    const Case cases[] = {
        {"你好 Hello 123", {text("你好 Hello 123")}},
        {"☀ ™ © ↔", {text("☀ ™ © ↔")}},
        {"你好 👍 ☀", {text("你好 "), emoji("👍"), text(" ☀")}},
        {"☀️☁️ ⚠️", {emoji("☀️"), emoji("☁️"), text(" "), emoji("⚠️")}},
        {"1️⃣号", {emoji("1️⃣"), text("号")}},
        {"❤️‍🔥👍🏽🇨🇳", {emoji("❤️‍🔥"), emoji("👍🏽"), emoji("🇨🇳")}},
        {"<b>&amp;\n☀️", {text("<b>&amp;\n"), emoji("☀️")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitColourEmoji(QString::fromUtf8(c.text), ThemeModel::textFamilies()), c.pieces);
    }
}

} // namespace
} // namespace lumaret
