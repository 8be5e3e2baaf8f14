/*
 * Tests MessageListModel, which turns a group's list of ChatMessage into rows, along with the free
 * functions that label message states and size and colour bubbles. Each apply call hands over the
 * whole current list together with a group key. Persistent indexes and signal spies check that the
 * model reaches the new list by inserting, removing, moving and changing single rows, never by a
 * reset. They also check that a row's key joins the group key and the message id.
 * QAbstractItemModelTester watches every signal the model emits and stops the test at the first
 * inconsistency.
 */
#include "ui/message_bubble_style.h"
#include "ui/message_list_model.h"

#include "long_texts.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Every message has the same timestamp and sender name and a sender id derived from its id, so
// rows differ only in id, state, text and what a test sets afterwards.
ChatMessage message(const std::string& id, const std::string& state = "stored", std::string text = "hi") {
    ChatMessage m;
    m.envelope.messageId = id;
    m.envelope.senderId = "device-" + id;
    m.senderName = "星河";
    m.text = std::move(text);
    m.state = state;
    m.createdAt = 1'700'000'000'000;
    return m;
}

// Lists the message ids in row order, so a test can compare the whole order in one expectation.
std::vector<std::string> ids(const MessageListModel& model) {
    std::vector<std::string> out;
    for (const auto& row : model.rows()) {
        out.push_back(row.messageId);
    }
    return out;
}

class MessageListModelTest : public ::testing::Test {
protected:
    MessageListModel model;
    // In fatal mode, broken row bookkeeping during an apply ends the test at that signal rather
    // than later.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy resets{&model, &QAbstractItemModel::modelReset};
    QSignalSpy changes{&model, &QAbstractItemModel::dataChanged};

    void apply(const std::vector<ChatMessage>& messages) {
        model.apply(messages, "https://relay.example|g1");
    }
};

TEST_F(MessageListModelTest, RowsAreKeyedByGroupAndMessage) {
    apply({message("m1")});
    EXPECT_EQ(model.data(model.index(0), MessageListModel::KeyRole).toString(),
              QStringLiteral("https://relay.example|g1:m1"));
    EXPECT_EQ(model.data(model.index(0), MessageListModel::VoiceKeyRole).toString(),
              QStringLiteral("voice:https://relay.example|g1:m1"));
}

TEST_F(MessageListModelTest, ARowKeepsItsIdentityAcrossInsertsAboveAndBelow) {
    apply({message("m2"), message("m3")});
    // A persistent index follows its row through inserts and moves and becomes invalid only when
    // the row is removed.
    const QPersistentModelIndex m3 = model.index(1);

    // A sync brings an older message above, a new one below.
    apply({message("m1"), message("m2"), message("m3"), message("m4")});
    EXPECT_EQ(ids(model), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
    ASSERT_TRUE(m3.isValid());
    // m3 was row 1; one message inserted above moves it to row 2.
    EXPECT_EQ(m3.row(), 2);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 0); // untouched rows are not redrawn
}

TEST_F(MessageListModelTest, RemovalsMovesAndChangesApplyToSingleRows) {
    apply({message("m1"), message("p", "p2p"), message("m2"), message("m3")});
    const QPersistentModelIndex m2 = model.index(2);

    // The peer's message is confirmed by the relay and lands after m3; m1 is gone; m3 gets a
    // reaction.
    ChatMessage m3 = message("m3");
    // The reaction's third field is true here, and the mine-emoji role below returns its emoji.
    m3.reactions = {{"\U0001F44D", 1, true}};
    // In a single apply, p changes state and moves from row 1 to the end, m1 disappears and m3's
    // reactions change.
    apply({message("m2"), m3, message("p", "stored")});
    EXPECT_EQ(ids(model), (std::vector<std::string>{"m2", "m3", "p"}));
    EXPECT_EQ(m2.row(), 0);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model.data(model.index(1), MessageListModel::MineEmojiRole).toString(), QStringLiteral("👍"));
    // "stored" gets the same label here as in the state-label test below.
    EXPECT_EQ(model.data(model.index(2), MessageListModel::StateLabelRole).toString(),
              QStringLiteral("已暂存"));
    const QVariantList reactions = model.data(model.index(1), MessageListModel::ReactionsRole).toList();
    ASSERT_EQ(reactions.size(), 1);
    EXPECT_EQ(reactions[0].toMap()[QStringLiteral("accessibleName")].toString(),
              QStringLiteral("拇指向上，1 人回应"));

    // An empty list removes every row, still without a reset.
    apply({});
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(resets.count(), 0);
}

// The rows of a long chat mostly stay where they stand: a peer's row confirmed by the relay and a
// new text at the end change just those two rows, and a reaction on an older row just that one.
// Messages the engine gave revisions are known by them; others are compared field by field.
TEST(MessageListModelInPlaceTest, RowsThatStayInPlaceChangeOnlyWhereTheyShowDifferently) {
    // Each pass builds its own model and spies, so counts from one pass do not carry into the
    // other.
    for (const bool withRevisions : {false, true}) {
        SCOPED_TRACE(withRevisions ? "messages with revisions" : "messages without");
        MessageListModel model;
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
        std::uint64_t revision = 0;
        const auto shown = [&](const std::string& id, const std::string& state = "stored") {
            ChatMessage m = message(id, state);
            // With revisions, each call gets a fresh, increasing number, so a replaced entry
            // always differs in revision from the row it replaces; without them the revision stays
            // 0.
            m.revision = withRevisions ? ++revision : 0;
            return m;
        };
        const auto apply = [&](const std::vector<ChatMessage>& messages) {
            model.apply(messages, "https://relay.example|g1");
        };
        std::vector<ChatMessage> list = {shown("m1"), shown("m2"), shown("p", "p2p")};
        apply(list);
        const QPersistentModelIndex m2 = model.index(1);
        // The spies are made after the first apply, so the insertion of the initial rows is not
        // counted.
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

        list[2] = shown("p");
        list.push_back(shown("m3"));
        apply(list);
        EXPECT_EQ(ids(model), (std::vector<std::string>{"m1", "m2", "p", "m3"}));
        ASSERT_EQ(changes.count(), 1);
        // The first argument of dataChanged is the top-left index; only row 2, p, changed, from
        // "p2p" to "stored".
        EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 2);
        EXPECT_EQ(model.data(model.index(2), MessageListModel::StateRole).toString(),
                  QStringLiteral("stored"));
        ASSERT_EQ(inserted.count(), 1);
        // rowsInserted carries parent, first and last; first = 3 means m3 was appended after the
        // three existing rows.
        EXPECT_EQ(inserted[0][1].toInt(), 3);
        EXPECT_EQ(m2.row(), 1);

        // Only entry 0 is replaced; the other entries keep their earlier values and revisions, so
        // rows 1 to 3 must not be reported as changed.
        list[0] = shown("m1");
        list[0].reactions = {{"\U0001F44D", 1, false}};
        apply(list);
        ASSERT_EQ(changes.count(), 2);
        EXPECT_EQ(changes[1][0].value<QModelIndex>().row(), 0);
        EXPECT_EQ(model.data(model.index(0), MessageListModel::ReactionsRole).toList().size(), 1);
        EXPECT_EQ(inserted.count(), 1);
        EXPECT_EQ(removed.count(), 0);
    }
}

// The same message IDs in another group are other rows: no bubble carries over.
TEST_F(MessageListModelTest, AnotherGroupsRowsAreNewEvenUnderTheSameMessageIds) {
    apply({message("m1"), message("m2")});
    const QPersistentModelIndex m1 = model.index(0);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // The ids are the same but the group key differs, so every key differs: the old rows go in one
    // removal and the new ones come in one insertion.
    model.apply({message("m1"), message("m2")}, "https://relay.example|g2");
    EXPECT_FALSE(m1.isValid());
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(ids(model), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(model.data(model.index(1), MessageListModel::KeyRole).toString(),
              QStringLiteral("https://relay.example|g2:m2"));
    EXPECT_EQ(resets.count(), 0);
}

// A sender's name reaches the bubble in at most the 80 units a sender name may have, whatever the
// message carried.
TEST_F(MessageListModelTest, ALongSenderNameIsShownCutToItsBound) {
    std::vector<ChatMessage> messages;
    // Four messages, one per kind, each with a sender name of 100,000 UTF-16 units, far above the
    // 80-unit bound.
    const std::vector<test::LongText> texts = test::longTexts(100000);
    for (const test::LongText& big : texts) {
        ChatMessage m = message(big.kind);
        // toStdString gives the UTF-8 form the message carries; the bound is then checked in
        // UTF-16 units on the role's QString.
        m.senderName = big.text.toStdString();
        messages.push_back(std::move(m));
    }
    apply(messages);
    // Rows are expected in the order the messages were applied, so row i matches texts[i].
    for (int row = 0; row < model.count(); ++row) {
        SCOPED_TRACE(texts[row].kind);
        const QString sender = model.data(model.index(row), MessageListModel::SenderRole).toString();
        EXPECT_TRUE(test::shownWithin(sender, texts[row].text, 80));
    }
}

TEST(MessageStateLabelTest, EveryState) {
    // "locked" shares the label of "stored".
    const std::pair<const char*, const char*> cases[] = {
        {"pending", "等待发送"}, {"retired", "旧密钥待发 · 未自动重发"},
        {"stored", "已暂存"},    {"locked", "已暂存"},
        {"p2p", "点对点收到"},   {"refused", "服务拒收 · 未自动重发"},
    };
    for (const auto& [state, label] : cases) {
        SCOPED_TRACE(state);
        EXPECT_EQ(messageStateLabel(state), QString::fromUtf8(label));
    }
}

TEST(MessageBubbleStyleTest, WidthAndCompactRule) {
    struct Case {
        double window;
        double scale;
        const char* state;
        double width;
        bool compact;
    };
    // The expected widths are 0.88 of the window, e.g. 320 gives 281.6, capped at 720 (1000 × 0.88
    // = 880, cut to 720). A bubble is compact when narrower than 275, when the scale is above 1.3,
    // or when the state is retired or refused.
    const Case cases[] = {
        {320, 1.0, "stored", 281.6, false}, // side by side
        {312, 1.0, "stored", 274.56, true}, // below 275 stacks
        {1000, 1.0, "stored", 720, false},  // capped
        {800, 1.3, "stored", 704, false},   // exactly 1.3 does not stack
        {800, 1.31, "stored", 704, true},   // just above does
        {800, 1.0, "retired", 704, true},   // retired always stacks
        {800, 1.0, "refused", 704, true},   // so does refused
        {800, 1.0, "p2p", 704, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.scale << " " << c.state);
        // The comparison uses a small tolerance because the width is a product of doubles; 312 ×
        // 0.88 = 274.56 need not come out exact.
        EXPECT_NEAR(bubbleWidth(c.window), c.width, 1e-9);
        EXPECT_EQ(bubbleCompact(c.scale, bubbleWidth(c.window), QString::fromUtf8(c.state)), c.compact);
    }
    // 200 gives 176, which is 0.88 of it; 800 gives 210, so the card width has its own cap, lower
    // than the bubble's.
    EXPECT_EQ(cardMinWidth(200), 176);
    EXPECT_EQ(cardMinWidth(800), 210);
}

TEST(MessageBubbleStyleTest, ChipColoursByOwnerAndTheme) {
    // Each of the four combinations of the two flags is compared against a fixed pair of colours,
    // so both colours of the pair are checked.
    EXPECT_EQ(reactionChipColors(true, true), (ChipColors{QColor("#216DAA"), QColor(Qt::white)}));
    EXPECT_EQ(reactionChipColors(true, false), (ChipColors{QColor("#2384E8"), QColor(Qt::white)}));
    EXPECT_EQ(reactionChipColors(false, true), (ChipColors{QColor("#172B3D"), QColor("#ACD3F7")}));
    EXPECT_EQ(reactionChipColors(false, false), (ChipColors{QColor("#E7F0FD"), QColor("#276AAB")}));
}

} // namespace
} // namespace lumaret
