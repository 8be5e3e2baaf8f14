#include "ui/app_root_model.h"
#include "ui/chat_screen_model.h"
#include "ui/colour_emoji_text.h"
#include "ui/list_scroll_rule.h"
#include "ui/message_list_model.h"
#include "ui/offline_networking.h"
#include "ui/reaction_picker_model.h"
#include "ui/shown_text.h"
#include "ui/theme_model.h"
#include "ui/voice_composer_model.h"

#include "chat_page_fixture.h"
#include "chat_view_helpers.h"
#include "engine/chat_group_fixture.h"
#include "engine/controller_probe.h"
#include "long_texts.h"
#include "view_text_checks.h"
#include "voice_view_fakes.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumaret {
namespace {

const QString kThumbsUp = QStringLiteral("👍");

// How an interface icon is painted over its background: `inked` pixels differ from the
// background, `offTint` of them are no blend of background and tint (a colour emoji has many),
// `strongest` is how far the inkiest pixel goes from the background towards the tint (0 to 1).
struct IconPaint {
    int inked = 0;
    int offTint = 0;
    double strongest = 0;
};
IconPaint iconPaint(const QImage& window, QRect area, QColor background, QColor tint) {
    IconPaint paint;
    const double bg[3] = {background.redF(), background.greenF(), background.blueF()};
    const double way[3] = {tint.redF() - bg[0], tint.greenF() - bg[1], tint.blueF() - bg[2]};
    const double length = way[0] * way[0] + way[1] * way[1] + way[2] * way[2];
    area &= window.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = window.pixelColor(x, y);
            const double p[3] = {c.redF() - bg[0], c.greenF() - bg[1], c.blueF() - bg[2]};
            if (std::abs(p[0]) + std::abs(p[1]) + std::abs(p[2]) < 0.05) {
                continue;
            }
            ++paint.inked;
            const double t = std::clamp((p[0] * way[0] + p[1] * way[1] + p[2] * way[2]) / length, 0.0, 1.0);
            const double off = std::hypot(p[0] - t * way[0], p[1] - t * way[1], p[2] - t * way[2]);
            paint.offTint += off > 0.16 ? 1 : 0;
            paint.strongest = std::max(paint.strongest, t);
        }
    }
    return paint;
}

// The chat page fixture driven by its keys and pointer, with the helpers its tests share.
class ChatPageViewTest : public test::ChatPageFixture {
protected:
    static bool waitFor(const std::function<bool()>& done) { return test::waitForView(done); }

    // Searches the whole window, sheets in the overlay included; lists build their rows lazily
    // and give them no object parent, so the search follows the visual tree.
    static QQuickItem* findIn(QQuickItem* item, const QString& key) {
        if (item->objectName() == key && item->isVisible()) {
            return item;
        }
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = findIn(child, key)) {
                return found;
            }
        }
        return nullptr;
    }
    QQuickItem* find(const QString& key) const { return findIn(view->contentItem(), key); }
    QQuickItem* waitForItem(const QString& key) {
        QQuickItem* item = nullptr;
        waitFor([&] { return (item = find(key)) != nullptr; });
        return item;
    }

    QPoint centre(QQuickItem* item) const {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }
    // A popup's content moves while it opens; a click lands once it stands still.
    static void waitForOpenedPopups(QQuickItem* item) {
        for (QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
            QObject* owner = at->parent();
            if (owner != nullptr && owner->inherits("QQuickPopup")) {
                EXPECT_TRUE(waitFor([&] { return owner->property("opened").toBool(); }));
            }
        }
    }
    // The outermost item above `item` that a popup owns (its popup item, which stands in the
    // window's overlay), or nullptr when `item` is in no popup.
    static QQuickItem* outermostPopupItem(QQuickItem* item) {
        QQuickItem* found = nullptr;
        for (QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
            if (at->parent() != nullptr && at->parent()->inherits("QQuickPopup")) {
                found = at;
            }
        }
        return found;
    }
    void click(QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        waitForOpenedPopups(item);
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre(item));
    }
    void click(const QString& key) {
        QQuickItem* item = waitForItem(key);
        ASSERT_NE(item, nullptr) << key.toStdString();
        click(item);
    }

    // Opens the page's menu and chooses one entry. The entry is triggered directly: the menu lays
    // its rows out on a later frame than the one that opens it.
    void chooseMenu(const char* value) {
        click(QStringLiteral("chat-menu"));
        QQuickItem* entry = waitForItem(QStringLiteral("chat-menu-") + QString::fromLatin1(value));
        ASSERT_NE(entry, nullptr) << value;
        waitForOpenedPopups(entry);
        QMetaObject::invokeMethod(entry, "triggered");
    }

    QQuickItem* composer() { return find(QStringLiteral("chat-composer")); }
    QString composerText() { return composer()->property("text").toString(); }
    void typeIntoComposer(const QString& text) {
        composer()->forceActiveFocus();
        typeText(text);
    }
    // Types ASCII text into the focused item, one key at a time.
    void typeText(const QString& text) {
        for (const QChar ch : text) {
            QTest::keyClick(view.get(), ch.toLatin1());
        }
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(view.get(), key, modifiers);
    }
    QString snackBar() const { return root->snackBar()->text(); }

    // `count` texts of the other member, and the list that shows them once it stands at its end
    // (null when it never does).
    QQuickItem* receiveShownAtTheEnd(int count) {
        for (int i = 0; i < count; ++i) {
            receive("第 " + std::to_string(i) + " 条");
        }
        QQuickItem* list = waitForItem(QStringLiteral("chat-messages"));
        const bool atEnd = list != nullptr && waitFor([&] { return list->property("atYEnd").toBool(); });
        EXPECT_TRUE(atEnd) << "the list of " << count << " messages does not stand at its end";
        return atEnd ? list : nullptr;
    }
    // The body item of a text of the other member, once the list stands at its end with it and
    // has drawn it; null when it never shows.
    QQuickItem* shownBody(const std::string& text) {
        const std::string id = receive(text);
        QQuickItem* body = waitForItem(key("message-text-", id));
        QQuickItem* list = find(QStringLiteral("chat-messages"));
        if (body == nullptr || list == nullptr ||
            !waitFor([&] { return list->property("atYEnd").toBool(); })) {
            return nullptr;
        }
        test::drainEvents();
        return body;
    }
    // How a message body is painted on its card, against the ink colour.
    IconPaint bodyPaint(QQuickItem* body) const {
        return iconPaint(view->grabWindow(), sceneRect(body), root->theme()->surfaceContainerLowest(),
                         root->theme()->onSurface());
    }
    QString key(const char* prefix, const std::string& messageId) {
        return QString::fromLatin1(prefix) + QString::fromStdString(messageId);
    }

    // The reactions the controller holds for one message.
    std::vector<ReactionSummary> reactionsOf(const std::string& messageId) const {
        for (const ChatMessage& m : chat->messages) {
            if (m.envelope.messageId == messageId) {
                return m.reactions;
            }
        }
        return {};
    }
    bool reactedWith(const std::string& messageId, const QString& emoji) const {
        for (const ReactionSummary& r : reactionsOf(messageId)) {
            if (r.mine && QString::fromStdString(r.emoji) == emoji) {
                return true;
            }
        }
        return false;
    }
    QRect sceneRect(QQuickItem* item) const {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    }
    void usePalette(AppPalette palette) {
        test::runTask(root->appearance().select(palette));
        timers->advance(ThemeModel::kTransitionMs);
        test::drainEvents();
    }

    // The open chat holds texts of the other member, "row-0" the oldest; the page is told.
    void setChat(const std::vector<std::string>& texts) {
        receive("第一条");
        const ChatMessage sample = chat->messages[0];
        chat->messages.clear();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ChatMessage m = sample;
            m.envelope.messageId = "row-" + std::to_string(i);
            m.text = texts[i];
            chat->messages.push_back(m);
        }
        announceHandEdits();
    }

    // A chat of `count` messages of mixed heights (one in three a long text), shown at its end.
    QQuickItem* showLongChat(int count) {
        QString tall;
        for (int line = 0; line < 12; ++line) {
            tall += QStringLiteral("这一行说的是路线、时间和要带的东西，第 %1 行。\n").arg(line);
        }
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
            texts.push_back(i % 3 == 1 ? tall.toStdString() : "第 " + std::to_string(i) + " 条");
        }
        setChat(texts);
        QQuickItem* list = waitForItem(QStringLiteral("chat-messages"));
        EXPECT_NE(list, nullptr);
        if (list != nullptr) {
            const QString last = QStringLiteral("row-%1").arg(count - 1);
            EXPECT_TRUE(waitFor([&] {
                return list->property("count").toInt() == count && list->property("atYEnd").toBool() &&
                       cardInView(list, last);
            }));
        }
        return list;
    }
    // The row under a point of the list, in view coordinates; -1 when there is none.
    static int rowAt(QQuickItem* list, qreal y) {
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, list->width() / 2),
                                  Q_ARG(qreal, list->property("contentY").toReal() + y));
        return row;
    }
    // Whether the card of the message `id` is at least partly in view.
    bool cardInView(QQuickItem* list, const QString& id) const {
        QQuickItem* card = find(QStringLiteral("message-card-") + id);
        if (card == nullptr) {
            return false;
        }
        const QRectF shown = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
        return shown.bottom() > 0 && shown.top() < list->height();
    }
    QQuickItem* focused() const { return view->activeFocusItem(); }

    // The first and last rows in view; -1 for an edge of the view where the list shows no row
    // though its content goes on there (the margin above the first row holds none).
    static std::pair<int, int> rowsInView(QQuickItem* list) {
        const qreal contentY = list->property("contentY").toReal();
        const qreal originY = list->property("originY").toReal();
        const qreal contentEnd = originY + list->property("contentHeight").toReal();
        const int first = rowAt(list, std::max<qreal>(1, originY - contentY + 1));
        const int last = rowAt(list, std::min<qreal>(list->height() - 1, contentEnd - contentY - 1));
        return {first, last};
    }

    // Whether the scroll bar shows the rows in view: its top within the first row in view, its
    // bottom within the last, and flush with either end of the bar when the list is at that end.
    // Says what it saw in `why`.
    static bool barShowsTheRowsInView(QQuickItem* list, QQuickItem* bar, std::string* why = nullptr) {
        const int count = list->property("count").toInt();
        const bool atStart = list->property("atYBeginning").toBool();
        const bool atEnd = list->property("atYEnd").toBool();
        const auto [first, last] = rowsInView(list);
        const double position = bar->property("position").toReal();
        const double size = bar->property("size").toReal();
        const double top = position * count;
        const double bottom = (position + size) * count;
        const double slack = 1e-6 * count;
        const bool shows = count > 0 && first >= 0 && last >= first && top >= first - slack &&
                           top <= first + 1 + slack && bottom >= last - slack && bottom <= last + 1 + slack &&
                           (!atStart || std::abs(position) < 1e-9) &&
                           (!atEnd || std::abs(position + size - 1) < 1e-9) &&
                           (size < 1 || (atStart && atEnd)) && bar->isVisible() == (size < 1);
        if (why != nullptr) {
            *why = "rows " + std::to_string(first) + " to " + std::to_string(last) + " of " +
                   std::to_string(count) + (atStart ? " at the start" : "") + (atEnd ? " at the end" : "") +
                   "; the bar shows rows " + std::to_string(top) + " to " + std::to_string(bottom) +
                   (bar->isVisible() ? "" : ", hidden");
        }
        return shows;
    }
    // Waits until the scroll bar shows the rows in view, as it must after every change settles.
    void expectTheBarShowsTheRowsInView(QQuickItem* list) {
        // Hidden when it has nothing to show: searched among all of the page's items.
        auto* bar = page->findChild<QQuickItem*>(QStringLiteral("chat-scroll-bar"));
        ASSERT_NE(bar, nullptr);
        std::string why;
        EXPECT_TRUE(waitFor([&] { return barShowsTheRowsInView(list, bar); }))
            << (barShowsTheRowsInView(list, bar, &why), why);
    }
    // The part of `item` the list shows, in the item's coordinates; empty when none.
    static QRectF shownPart(QQuickItem* item, QQuickItem* list) {
        const QRectF inList = item->mapRectToItem(list, QRectF(0, 0, item->width(), item->height())) &
                              QRectF(0, 0, list->width(), list->height());
        return inList.isEmpty() ? QRectF() : list->mapRectToItem(item, inList);
    }

    // Opens the group with its relay holding the history pages, then lets them through (with
    // the page hidden meanwhile when `coveredDuringSync`): the loading line first, then the newest
    // messages, never a frame of the oldest.
    void expectTheFirstSyncLandsAtTheNewest(bool coveredDuringSync) {
        for (int i = 0; i < 60; ++i) {
            relay.stored.push_back(relayEntry(other, "历史 " + std::to_string(i), i + 1));
        }
        holdPages = true;
        const std::string prefix = "/v1/groups/" + group.groupId;
        test::runTask(chat->openGroup(group));
        ASSERT_TRUE(waitFor([&] { return !heldPages.empty(); }));
        test::drainEvents();
        EXPECT_NE(find(QStringLiteral("chat-loading")), nullptr);
        EXPECT_EQ(find(QStringLiteral("chat-empty")), nullptr);

        // Every frame drawn from now on: the list never shows the oldest message.
        QQuickItem* list = page->findChild<QQuickItem*>(QStringLiteral("chat-messages"));
        ASSERT_NE(list, nullptr);
        const QString oldest =
            QString::fromStdString(relay.stored.front().at("messageId").get<std::string>());
        const QString newest = QString::fromStdString(relay.stored.back().at("messageId").get<std::string>());
        int framesWithRows = 0;
        int framesFromTheTop = 0;
        QObject frameWatch; // the watch reads these locals: it ends with them
        QObject::connect(view.get(), &QQuickWindow::afterAnimating, &frameWatch, [&] {
            if (list->isVisible() && list->property("count").toInt() > 0) {
                ++framesWithRows;
                framesFromTheTop += cardInView(list, oldest) ? 1 : 0;
            }
        });
        if (coveredDuringSync) {
            page->setVisible(false); // as under the privacy cover of an inactive window
        }
        holdPages = false;
        for (auto& [request, responder] : std::exchange(heldPages, {})) {
            relayRoute(request, request.target.toStdString().substr(prefix.size()), responder);
        }
        ASSERT_TRUE(waitFor([&] { return chat->messages.size() == 60; }));
        if (coveredDuringSync) {
            test::drainEvents();
            page->setVisible(true);
        }
        EXPECT_TRUE(waitFor([&] { return list->property("atYEnd").toBool() && cardInView(list, newest); }));
        EXPECT_GT(framesWithRows, 0);
        EXPECT_EQ(framesFromTheTop, 0);
        EXPECT_EQ(find(QStringLiteral("chat-loading")), nullptr);
    }

    void longPress(QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, centre(item));
        EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker")) != nullptr; }));
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, centre(item));
    }
};

TEST_F(ChatPageViewTest, EnterSendsShiftEnterBreaksTheLineAndACompositionKeepsEnter) {
    EXPECT_NE(find(QStringLiteral("chat-empty")), nullptr);
    typeIntoComposer(QStringLiteral("hello"));
    press(Qt::Key_Return, Qt::ShiftModifier);
    typeText(QStringLiteral("world"));
    EXPECT_EQ(composerText(), QStringLiteral("hello\nworld"));
    press(Qt::Key_Return, Qt::ControlModifier); // left to the field: nothing sent
    EXPECT_TRUE(relay.posts.empty());

    // Enter while the input method composes confirms the composition, not the message.
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(composer(), &composing);
    press(Qt::Key_Enter);
    test::drainEvents();
    EXPECT_TRUE(chat->messages.empty());
    QInputMethodEvent commit;
    commit.setCommitString(QString());
    QCoreApplication::sendEvent(composer(), &commit);

    press(Qt::Key_Enter); // the keypad's Enter sends too
    ASSERT_TRUE(waitFor([&] { return relay.posts.size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return composerText().isEmpty(); }));
    ASSERT_EQ(chat->messages.size(), 1u);
    EXPECT_EQ(chat->messages[0].text, "hello\nworld");
    EXPECT_NE(waitForItem(key("message-card-", chat->messages[0].envelope.messageId)), nullptr);
    EXPECT_EQ(find(QStringLiteral("chat-empty")), nullptr);

    // Blanks alone send nothing and gain no line break.
    typeIntoComposer(QStringLiteral("   "));
    press(Qt::Key_Return);
    test::drainEvents();
    EXPECT_EQ(composerText(), QStringLiteral("   "));
    EXPECT_EQ(relay.posts.size(), 1u);
}

// The field grows to five whole lines of the text it holds (a Chinese line stands taller than
// the interface font's line spacing) and only a sixth makes it scroll.
TEST_F(ChatPageViewTest, TheComposerShowsFiveWholeLinesBeforeItScrolls) {
    QQuickItem* field = composer();
    ASSERT_NE(field, nullptr);
    QQuickItem* flickable = field->parentItem() != nullptr ? field->parentItem()->parentItem() : nullptr;
    ASSERT_NE(flickable, nullptr);
    ASSERT_TRUE(flickable->inherits("QQuickFlickable"));
    const QString line = QStringLiteral("路线、集合时间和补给点都写在这里");
    struct Case {
        int lines;
        bool scrolls;
    };
    for (const Case c : {Case{1, false}, Case{5, false}, Case{6, true}}) {
        SCOPED_TRACE(c.lines);
        QStringList text;
        for (int i = 0; i < c.lines; ++i) {
            text << line;
        }
        field->forceActiveFocus();
        field->setProperty("text", text.join(u'\n'));
        field->setProperty("cursorPosition", field->property("length"));
        // Layouts settle when a frame is made: two frames, for the field and then its row.
        for (int frame = 0; frame < 2; ++frame) {
            test::drainEvents();
            view->grabWindow();
        }
        const qreal needed = field->implicitHeight();
        if (c.scrolls) {
            EXPECT_LT(flickable->height(), needed - 1);
            continue;
        }
        // All of it shows: the first line's top is not scrolled away, the last not cut.
        EXPECT_LE(flickable->property("contentY").toReal(), 0.5);
        EXPECT_GE(flickable->height(), needed - 0.5)
            << "field " << flickable->height() << ", text " << needed;
    }
}

TEST_F(ChatPageViewTest, AFailedSendKeepsTheTextAndShowsWhy) {
    // The group key is gone from the keychain: the send fails after the page let it start.
    test::runTask(keychain->remove(groupKeyName(group.storageId(), group.keyEpoch)));
    typeIntoComposer(QStringLiteral("still here"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !snackBar().isEmpty(); }));
    EXPECT_FALSE(root->snackBar()->text().contains(QStringLiteral("操作失败")));
    EXPECT_EQ(composerText(), QStringLiteral("still here"));
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("chat-send"))->isEnabled(); }));
    EXPECT_TRUE(relay.posts.empty());
}

TEST_F(ChatPageViewTest, LongPressPicksAReactionWhoseChipThenTogglesIt) {
    const std::string id = receive("一起吃饭吗");
    QQuickItem* card = waitForItem(key("message-card-", id));
    longPress(card);
    click(QStringLiteral("reaction-pick-") + kThumbsUp);

    const QString chipKey = key("reaction-", id) + QStringLiteral("-") + kThumbsUp;
    QQuickItem* chip = waitForItem(chipKey);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->property("count").toInt(), 1);
    EXPECT_TRUE(chip->property("mine").toBool());
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(chip);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("拇指向上，1 人回应"));
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker")) == nullptr; }));

    click(chip); // the own reaction again removes it
    EXPECT_TRUE(waitFor([&] { return find(chipKey) == nullptr; }));
}

TEST_F(ChatPageViewTest, PickerSearchesAndNarrowsByCategory) {
    const std::string id = receive("表情");
    longPress(waitForItem(key("message-card-", id)));
    QQuickItem* box = find(QStringLiteral("reaction-picker"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(find(QStringLiteral("reaction-search")), nullptr);
    click(QStringLiteral("reaction-more"));
    QQuickItem* search = waitForItem(QStringLiteral("reaction-search"));
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(waitFor([&] { return box->height() == 560; }));

    search->forceActiveFocus();
    typeText(QStringLiteral("CAT"));
    EXPECT_NE(waitForItem(QStringLiteral("reaction-grid-🐈")), nullptr);
    click(QStringLiteral("reaction-category-食物与饮品"));
    EXPECT_NE(waitForItem(QStringLiteral("reaction-no-match")), nullptr);
    click(QStringLiteral("reaction-category-all"));
    EXPECT_NE(waitForItem(QStringLiteral("reaction-grid-🐈")), nullptr);

    click(QStringLiteral("reaction-close"));
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker")) == nullptr; }));
    test::drainEvents();
    EXPECT_TRUE(chat->messages[0].reactions.empty()); // closing answers nothing
}

// The category chips run past the sheet's edge: a fade with an arrow says there are more, and
// the arrow scrolls to them; at either end only the other end's fade stays.
TEST_F(ChatPageViewTest, PickerCategoriesShowThatTheyScroll) {
    const std::string id = receive("表情");
    longPress(waitForItem(key("message-card-", id)));
    click(QStringLiteral("reaction-more"));
    QQuickItem* chips = waitForItem(QStringLiteral("reaction-categories"));
    ASSERT_NE(chips, nullptr);
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker"))->height() == 560; }));
    ASSERT_GT(chips->property("contentWidth").toReal(), chips->width()) << "the chips fit: nothing to show";
    auto shown = [&](const char* key) { return find(QString::fromLatin1(key)) != nullptr; };
    EXPECT_TRUE(shown("reaction-categories-more"));
    EXPECT_FALSE(shown("reaction-categories-less"));
    if (QQuickItem* more = find(QStringLiteral("reaction-categories-more"))) {
        EXPECT_NEAR(sceneRect(more).right(), sceneRect(chips).right(), 1.0);
    }

    const qreal before = chips->property("contentX").toReal();
    click(QStringLiteral("reaction-categories-more"));
    EXPECT_TRUE(waitFor([&] { return chips->property("contentX").toReal() > before; }));
    EXPECT_TRUE(waitFor([&] { return shown("reaction-categories-less"); }));

    QMetaObject::invokeMethod(chips, "positionViewAtEnd");
    EXPECT_TRUE(waitFor([&] { return !shown("reaction-categories-more"); }));
    EXPECT_TRUE(shown("reaction-categories-less"));
}

TEST_F(ChatPageViewTest, CopyingAMessageAndAnInvitationCode) {
    const std::string id = receive("复制我");
    click(key("copy-message-", id));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("复制我"));
    EXPECT_EQ(snackBar(), QStringLiteral("消息已复制"));
    EXPECT_EQ(find(key("copy-message-", id))->property("tip").toString(), QStringLiteral("已复制"));
    EXPECT_FALSE(
        QGuiApplication::clipboard()->mimeData()->hasFormat(QStringLiteral("x-kde-passwordManagerHint")));
    // The confirmation is short: gone after two seconds, not the usual four.
    timers->advance(1999);
    EXPECT_EQ(snackBar(), QStringLiteral("消息已复制"));
    timers->advance(1);
    EXPECT_FALSE(root->snackBar()->showing());

    click(QStringLiteral("chat-invite"));
    QQuickItem* code = waitForItem(QStringLiteral("compact-invite-code"));
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(invitePosts.size(), 1u);
    const QString shown = code->property("text").toString();
    EXPECT_FALSE(shown.isEmpty());
    const auto stored = chat->store->invitations(group);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].inviteId, invitePosts[0].at("inviteId").get<std::string>());
    click(QStringLiteral("invite-copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")),
              QByteArrayLiteral("secret"));
    EXPECT_EQ(snackBar(), QStringLiteral("邀请码已复制，请私下分享"));

    // Revoking closes the sheet and forgets the stored row.
    click(QStringLiteral("invite-revoke"));
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("compact-invite-code")) == nullptr; }));
    EXPECT_TRUE(chat->store->invitations(group).empty());
}

TEST_F(ChatPageViewTest, RecordPreviewSendAndOneVoicePlaysAtATime) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        click(QStringLiteral("chat-microphone"));
        click(QStringLiteral("voice-record"));
        ASSERT_NE(waitForItem(QStringLiteral("voice-stop")), nullptr);
        voice.speak();
        click(QStringLiteral("voice-stop"));
        QQuickItem* send = waitForItem(QStringLiteral("voice-send"));
        ASSERT_NE(send, nullptr);
        EXPECT_FALSE(send->isEnabled());
        click(QStringLiteral("voice-preview"));
        ASSERT_TRUE(waitFor([&] { return send->isEnabled(); }));
        click(send);
        ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("voice-composer")) == nullptr; }));
        ASSERT_TRUE(waitFor([&] { return chat->messages.size() == std::size_t(round) + 1; }));
        EXPECT_TRUE(chat->messages.back().voice.has_value());
    }
    const std::string first = chat->messages[0].envelope.messageId;
    const std::string second = chat->messages[1].envelope.messageId;
    QQuickItem* firstIcon = waitForItem(key("voice-icon-", first));
    QQuickItem* secondIcon = waitForItem(key("voice-icon-", second));
    ASSERT_NE(firstIcon, nullptr);
    ASSERT_NE(secondIcon, nullptr);

    click(key("voice-play-", first));
    EXPECT_TRUE(waitFor([&] { return firstIcon->property("name").toString() == QStringLiteral("stop"); }));
    click(key("voice-play-", second));
    EXPECT_TRUE(waitFor([&] { return secondIcon->property("name").toString() == QStringLiteral("stop"); }));
    EXPECT_TRUE(waitFor([&] { return firstIcon->property("name").toString() == QStringLiteral("play"); }));
}

// The copy button's tool tip opens away from the message it copies: above the button it would
// lie on the bubble's last lines.
TEST_F(ChatPageViewTest, TheCopyToolTipLeavesTheMessageClear) {
    const std::string id = receive("复制我");
    QQuickItem* copy = waitForItem(key("copy-message-", id));
    QQuickItem* card = find(key("message-card-", id));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(card, nullptr);
    // The offscreen platform asks for no hover effects; a desktop pointer hovers.
    copy->setProperty("hoverEnabled", true);
    QTest::mouseMove(view.get(), centre(copy) - QPoint(30, 30));
    QTest::mouseMove(view.get(), centre(copy));
    QQuickItem* tip = nullptr;
    ASSERT_TRUE(waitFor([&] {
        tip = test::findPopupItem(*view, "QQuickToolTip");
        return tip != nullptr && tip->opacity() == 1.0;
    }));
    EXPECT_FALSE(sceneRect(tip).intersects(sceneRect(card)))
        << "tip " << sceneRect(tip).top() << ".." << sceneRect(tip).bottom() << ", card "
        << sceneRect(card).top() << ".." << sceneRect(card).bottom();
    EXPECT_LE(sceneRect(tip).bottom(), view->height());
}

TEST_F(ChatPageViewTest, ABubbleKeepsItsCopyTickWhenAMessageArrivesAboveIt) {
    const std::string id = receive("保持状态");
    click(key("copy-message-", id));
    QQuickItem* copy = find(key("copy-message-", id));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->property("tip").toString(), QStringLiteral("已复制"));

    // A notification whose list has an older message on top.
    ChatMessage older = chat->messages[0];
    older.envelope.messageId = "older-message";
    older.text = "更早的一条";
    chat->messages.insert(chat->messages.begin(), older);
    announceHandEdits();
    ASSERT_NE(waitForItem(QStringLiteral("message-card-older-message")), nullptr);
    EXPECT_EQ(find(key("copy-message-", id)), copy);
    EXPECT_EQ(copy->property("tip").toString(), QStringLiteral("已复制"));
}

// The right end of what is painted on the rows of `item`, read from the window's pixels: the last
// column left of `from` (inside the card's padding, clear of its rounded border) that differs from
// the card's colour.
int paintedRight(const QImage& window, QQuickItem* item, int from) {
    const QRectF rows = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRgb background = window.pixel(from, int(rows.center().y()));
    for (int x = from; x > 0; --x) {
        for (int y = int(rows.top()); y < int(rows.bottom()); ++y) {
            if (window.pixel(x, y) != background) {
                return x + 1;
            }
        }
    }
    return -1;
}

// Without reactions the footer is only the time over the state, both flush with the card's right
// padding, whatever the state's label.
TEST_F(ChatPageViewTest, TimeAndStateStandRightAlignedInTheFooter) {
    const std::string id = receive("右对齐");
    for (const char* state : {"stored", "pending", "retired"}) {
        SCOPED_TRACE(state);
        chat->messages.back().state = state;
        announceHandEdits();
        QQuickItem* card = waitForItem(key("message-card-", id));
        QQuickItem* time = waitForItem(key("message-time-", id));
        QQuickItem* label = waitForItem(key("message-state-", id));
        ASSERT_NE(card, nullptr);
        ASSERT_NE(time, nullptr);
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(waitFor([&] { return label->property("text").toString() == messageStateLabel(state); }));
        QTest::qWait(50); // the layouts settle on the next polish
        const QImage window = view->grabWindow();
        const int contentRight = int(card->mapToScene(QPointF(card->width() - 14, 0)).x());
        EXPECT_NEAR(paintedRight(window, time, contentRight + 7), contentRight, 3);
        EXPECT_NEAR(paintedRight(window, label, contentRight + 7), contentRight, 3);
    }
}

TEST_F(ChatPageViewTest, OnlyAChangeInTheMessageCountScrollsToTheEnd) {
    auto* screen = page->property("screen").value<ChatScreenModel*>();
    ASSERT_NE(screen, nullptr);
    receive("第一条");
    QSignalSpy scrolls(screen, &ChatScreenModel::scrollToEnd);
    struct Step {
        const char* name;
        std::function<void()> change;
        int scrolls;
    };
    const Step steps[] = {
        {"reaction only",
         [&] {
             chat->messages[0].reactions = {{"\U0001F44D", 1, false}};
         },
         0},
        {"state only", [&] { chat->messages[0].state = "p2p"; }, 0},
        {"one more",
         [&] {
             chat->messages.push_back(chat->messages[0]);
             chat->messages[1].envelope.messageId = "m2";
         },
         1},
        {"one less", [&] { chat->messages.pop_back(); }, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        scrolls.clear();
        step.change();
        announceHandEdits();
        EXPECT_EQ(scrolls.count(), step.scrolls);
    }
}

TEST_F(ChatPageViewTest, AMessageThatArrivesWhileTheListIsHiddenIsScrolledToOnceItShows) {
    QQuickItem* list = receiveShownAtTheEnd(12);
    ASSERT_NE(list, nullptr);

    const qreal heightBefore = list->property("contentHeight").toReal();
    page->setVisible(false); // as under the privacy cover of an inactive window
    receive("窗口不在前台时到达");
    test::drainEvents();
    page->setVisible(true);
    // The list lays the new row out once shown; only then does "at the end" mean anything.
    ASSERT_TRUE(waitFor([&] { return list->property("contentHeight").toReal() > heightBefore; }));
    EXPECT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }));
}

// Rows far taller than the list's estimate sit above the newest message: a chat opened again
// still ends with that message in view.
TEST_F(ChatPageViewTest, OpeningAChatEndsAtTheNewestMessageWhateverTheRowHeights) {
    receive("第一条");
    const ChatMessage sample = chat->messages[0];
    QString tall;
    for (int line = 0; line < 40; ++line) {
        tall += QStringLiteral("这一行说的是路线、时间和要带的东西，第 %1 行。\n").arg(line);
    }
    for (int i = 0; i < 24; ++i) {
        ChatMessage m = sample;
        m.envelope.messageId = "row-" + std::to_string(i);
        m.text = i % 3 == 1 ? tall.toStdString() : "好";
        chat->messages.push_back(m);
    }
    chat->messages.back().text = tall.toStdString(); // the newest is a long one too
    ChatMessage last = sample;
    last.envelope.messageId = "newest";
    last.text = "最新的一条";
    chat->messages.push_back(last);
    announceHandEdits();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        showPage(); // the chat opened again, with every row still to be built
        QQuickItem* list = waitForItem(QStringLiteral("chat-messages"));
        ASSERT_NE(list, nullptr);
        const auto newestInView = [&] {
            QQuickItem* card = find(QStringLiteral("message-card-newest"));
            if (card == nullptr || !list->property("atYEnd").toBool()) {
                return false;
            }
            const QRectF shown = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
            return shown.top() >= 0 && shown.bottom() <= list->height() + 1;
        };
        EXPECT_TRUE(waitFor(newestInView));
        // The page settles after opening: a status line of the connection takes room from the
        // list, and goes again.
        const qreal listHeight = list->height();
        chat->notice = "正在连接服务，请稍候。连接恢复后会自动同步离线消息，本机可继续编辑和排队。";
        announceHandEdits();
        ASSERT_TRUE(waitFor([&] { return list->height() < listHeight; }));
        EXPECT_TRUE(waitFor(newestInView));
        chat->notice.reset();
        announceHandEdits();
        ASSERT_TRUE(waitFor([&] { return list->height() == listHeight; }));
        EXPECT_TRUE(waitFor(newestInView));
    }
}

TEST_F(ChatPageViewTest, TheComposerHoldsAtMostOneThousandUnits) {
    composer()->forceActiveFocus();
    composer()->setProperty("text", QString(1001, QLatin1Char('a')));
    EXPECT_EQ(composerText().size(), 1000);
    press(Qt::Key_Return, Qt::ShiftModifier); // a full composer takes no line break
    EXPECT_EQ(composerText(), QString(1000, QLatin1Char('a')));

    // A paste or a keystroke that would pass the limit keeps the whole draft: only what is
    // inserted is cut, wherever the caret stands.
    const QString draft = QString(495, QLatin1Char('a')) + QString(495, QLatin1Char('z'));
    struct Case {
        const char* name;
        int caret;
        QString expected;
    };
    const Case cases[] = {
        {"paste at the start", 0, QStringLiteral("0123456789") + draft},
        {"paste in the middle", 495, draft.left(495) + QStringLiteral("0123456789") + draft.mid(495)},
    };
    QGuiApplication::clipboard()->setText(QStringLiteral("0123456789ABCDEFGHIJ"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        composer()->setProperty("text", draft);
        composer()->setProperty("cursorPosition", c.caret);
        press(Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(composerText(), c.expected);
        EXPECT_EQ(composer()->property("cursorPosition").toInt(), c.caret + 10);
    }
    composer()->setProperty("text", QString(999, QLatin1Char('a')));
    composer()->setProperty("cursorPosition", 0);
    typeText(QStringLiteral("bc"));
    EXPECT_EQ(composerText(), QStringLiteral("b") + QString(999, QLatin1Char('a')));
}

TEST_F(ChatPageViewTest, MenuDiagnosticsAndTheInvitationManager) {
    chat->connectionReport.signalingConnected = true;
    chat->connectionReport.direct = 2;
    chat->connectionReport.relay = 1;
    chat->quarantinedCount = 3;
    announceHandEdits();
    EXPECT_EQ(find(QStringLiteral("chat-strip-text"))->property("text").toString(),
              QStringLiteral("直连 2 · 中继 1 · 离线同步已连接"));

    click(QStringLiteral("chat-menu"));
    for (const char* entry :
         {"chat-menu-network", "chat-menu-invites", "chat-menu-rekey", "chat-menu-grant"}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(waitForItem(QString::fromLatin1(entry)), nullptr);
    }
    QMetaObject::invokeMethod(find(QStringLiteral("chat-menu-network")), "triggered");
    ASSERT_NE(waitForItem(QStringLiteral("diagnostics-sheet-content")), nullptr);
    // The sheet follows the report while it is open, as the strip does.
    chat->connectionReport.direct = 7;
    announceHandEdits();
    EXPECT_EQ(find(QStringLiteral("chat-strip-text"))->property("text").toString(),
              QStringLiteral("直连 7 · 中继 1 · 离线同步已连接"));
    EXPECT_EQ(find(QStringLiteral("diagnostics-value-1"))->property("text").toString(),
              QStringLiteral("7 条"));
    EXPECT_EQ(find(QStringLiteral("diagnostics-value-4"))->property("text").toString(),
              QStringLiteral("暂无数据"));
    EXPECT_EQ(find(QStringLiteral("diagnostics-value-5"))->property("text").toString(),
              QStringLiteral("3 条"));
    click(QStringLiteral("diagnostics-retry"));
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("diagnostics-sheet-content")) == nullptr; }));

    chooseMenu("invites");
    EXPECT_NE(waitForItem(QStringLiteral("invite-manager-empty")), nullptr);
}

// A group name the owner chose and the texts of the service reach the invitation sheet, the
// invitation list and the connection report as plain text: nothing fetches, nothing is styled.
TEST_F(ChatPageViewTest, SheetsShowGroupNamesAndServiceTextsLiterally) {
    test::LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    int refused = refusedViewRequests();
    const QString name = test::hostileMarkup(listener, QStringLiteral("group-name"));
    Group named = *chat->activeGroup;
    named.name = name.toStdString();
    chat->activeGroup = named;
    chat->notice = test::hostileLongText(listener, QStringLiteral("notice")).toStdString();
    announceHandEdits();
    // Both are longer than their bounds: shown cut, and still literally.
    const QString shownName = shownText(name, kShownGroupNameUnits);
    ASSERT_TRUE(waitFor(
        [&] { return find(QStringLiteral("chat-title"))->property("text").toString() == shownName; }));
    EXPECT_TRUE(test::showsLiterally(find(QStringLiteral("chat-title")), shownName));
    EXPECT_TRUE(test::showsLiterally(
        find(QStringLiteral("chat-status-text")),
        shownText(test::hostileLongText(listener, QStringLiteral("notice")), kShownNoticeUnits)));

    click(QStringLiteral("chat-invite"));
    ASSERT_NE(waitForItem(QStringLiteral("compact-invite-code")), nullptr);
    EXPECT_TRUE(find(QStringLiteral("invite-group-line"))->property("text").toString().startsWith(shownName));
    EXPECT_TRUE(test::allTextsPlain(*view));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("compact-invite-code")) == nullptr; }));

    // The list of this device's invitations: one row, for the invitation just made.
    const QString revoke = QStringLiteral("invite-revoke-") +
                           QString::fromStdString(invitePosts.at(0).at("inviteId").get<std::string>());
    chooseMenu("invites");
    ASSERT_NE(waitForItem(revoke), nullptr);
    EXPECT_TRUE(test::allTextsPlain(*view));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return find(revoke) == nullptr; }));

    chooseMenu("network");
    ASSERT_NE(waitForItem(QStringLiteral("diagnostics-sheet-content")), nullptr);
    EXPECT_TRUE(test::allTextsPlain(*view));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("diagnostics-sheet-content")) == nullptr; }));

    // The voice sheet's lines while recording and with a result (the long notice gone, which
    // pushes the composer below the window).
    chat->notice.reset();
    announceHandEdits();
    ASSERT_TRUE(waitFor([&] {
        QQuickItem* microphone = find(QStringLiteral("chat-microphone"));
        return microphone != nullptr && centre(microphone).y() < view->height();
    }));
    click(QStringLiteral("chat-microphone"));
    click(QStringLiteral("voice-record"));
    ASSERT_NE(waitForItem(QStringLiteral("voice-recording-line")), nullptr);
    EXPECT_TRUE(test::allTextsPlain(*view));
    voice.speak();
    click(QStringLiteral("voice-stop"));
    ASSERT_NE(waitForItem(QStringLiteral("voice-result-line")), nullptr);
    EXPECT_TRUE(test::allTextsPlain(*view));
    EXPECT_TRUE(test::nothingFetched(*view->engine(), listener, refused));
}

// The longest group name a relay's listing can carry (400,000 units) and a status line as long
// reach the title, the status line and the invitation sheet cut to their bounds.
TEST_F(ChatPageViewTest, TheLongestNameARelayCanSendIsShownCut) {
    const QString name = test::longTexts().front().text;
    Group named = *chat->activeGroup;
    named.name = name.toStdString();
    chat->activeGroup = named;
    chat->notice = named.name;
    announceHandEdits();
    ASSERT_TRUE(waitFor([&] {
        return find(QStringLiteral("chat-title"))->property("text").toString().size() < name.size();
    }));
    EXPECT_TRUE(test::shownWithin(find(QStringLiteral("chat-title"))->property("text").toString(), name, 60));
    EXPECT_TRUE(
        test::shownWithin(find(QStringLiteral("chat-status-text"))->property("text").toString(), name, 400));

    click(QStringLiteral("chat-invite"));
    ASSERT_NE(waitForItem(QStringLiteral("compact-invite-code")), nullptr);
    const QString line = find(QStringLiteral("invite-group-line"))->property("text").toString();
    const QString suffix = QStringLiteral(" · 有效期 24 小时");
    ASSERT_TRUE(line.endsWith(suffix));
    EXPECT_TRUE(test::shownWithin(line.chopped(suffix.size()), name, 60));
}

// Each "撤销" stands at the sheet's right edge, whatever the length of its row's text.
TEST_F(ChatPageViewTest, TheInvitationManagersRevokeButtonsStandAtTheRightEdge) {
    for (int i = 0; i < 2; ++i) {
        click(QStringLiteral("chat-invite"));
        ASSERT_NE(waitForItem(QStringLiteral("compact-invite-code")), nullptr);
        press(Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("compact-invite-code")) == nullptr; }));
    }
    ASSERT_EQ(invitePosts.size(), 2U);
    chooseMenu("invites");
    auto revokeOf = [&](const Json& post) {
        return QStringLiteral("invite-revoke-") +
               QString::fromStdString(post.at("inviteId").get<std::string>());
    };
    QQuickItem* first = waitForItem(revokeOf(invitePosts.at(0)));
    ASSERT_NE(first, nullptr);
    waitForOpenedPopups(first);
    QQuickItem* popupItem = outermostPopupItem(first);
    ASSERT_NE(popupItem, nullptr);
    QObject* sheet = popupItem->parent();
    auto* body = sheet->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(body, nullptr);
    const qreal right = body->mapToScene(QPointF(sheet->property("availableWidth").toReal(), 0)).x();
    for (const Json& post : invitePosts) {
        QQuickItem* button = find(revokeOf(post));
        ASSERT_NE(button, nullptr);
        EXPECT_NEAR(sceneRect(button).right() + 1, right, 1.0);
    }
}

// The snack bar that confirms a copy rises above the open sheet: at the window's foot it would
// cover "撤销这个邀请".
TEST_F(ChatPageViewTest, TheSnackBarLeavesTheInvitationSheetsRevokeLinkClear) {
    click(QStringLiteral("chat-invite"));
    QQuickItem* link = waitForItem(QStringLiteral("invite-revoke"));
    ASSERT_NE(link, nullptr);
    waitForOpenedPopups(link);
    // The window's overlay, where the application root keeps its snack bar: the sheet's parent.
    QQuickItem* popupItem = outermostPopupItem(link);
    ASSERT_NE(popupItem, nullptr);
    QQuickItem* overlay = popupItem->parentItem();
    ASSERT_NE(overlay, nullptr);
    QQmlComponent component(view->engine());
    component.setData("import Lumaret.Ui\nSnackBar {}\n", QUrl(QStringLiteral("qrc:/ui-test/Snack.qml")));
    std::unique_ptr<QObject> made(component.createWithInitialProperties(
        {{QStringLiteral("queue"), QVariant::fromValue(root->snackBar())},
         {QStringLiteral("theme"), QVariant::fromValue(root->theme())}}));
    auto* bar = qobject_cast<QQuickItem*>(made.get());
    ASSERT_NE(bar, nullptr) << component.errorString().toStdString();
    bar->setParentItem(overlay);

    click(QStringLiteral("invite-copy"));
    ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }));
    test::drainEvents();
    EXPECT_FALSE(sceneRect(bar).intersects(sceneRect(link)))
        << "bar " << sceneRect(bar).top() << ".." << sceneRect(bar).bottom() << ", link "
        << sceneRect(link).top() << ".." << sceneRect(link).bottom();
    EXPECT_GE(sceneRect(bar).top(), 0);
}

// Entries a member has no right to are not in the menu at all: the keyboard cannot reach them.
TEST_F(ChatPageViewTest, TheMenuHoldsOnlyTheEntriesThatApply) {
    struct Case {
        const char* name;
        bool owner;
        int entries;
    };
    const Case cases[] = {{"owner", true, 4}, {"member", false, 1}};
    const std::string ownerId = chat->activeGroup->ownerId;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Group group = *chat->activeGroup;
        group.ownerId = c.owner ? ownerId : std::string("another-device");
        chat->activeGroup = group;
        announceHandEdits();
        click(QStringLiteral("chat-menu"));
        auto* popup = page->findChild<QObject*>(QStringLiteral("chat-menu-popup"));
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
        EXPECT_EQ(popup->property("count").toInt(), c.entries);
        // The entries belong to the menu: a collection of the script engine keeps them.
        view->engine()->collectGarbage();
        test::drainEvents();
        EXPECT_EQ(popup->property("count").toInt(), c.entries);
        EXPECT_NE(find(QStringLiteral("chat-menu-network")), nullptr);
        QMetaObject::invokeMethod(popup, "close");
        ASSERT_TRUE(waitFor([&] { return !popup->property("visible").toBool(); }));
    }

    // A member walking the menu by keyboard lands on nothing but the connection report.
    click(QStringLiteral("chat-menu"));
    auto* popup = page->findChild<QObject*>(QStringLiteral("chat-menu-popup"));
    ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
    for (int i = 0; i < 3; ++i) {
        press(Qt::Key_Down);
    }
    press(Qt::Key_Return);
    test::drainEvents();
    EXPECT_EQ(page->findChild<QObject*>(QStringLiteral("chat-rekey-dialog")), nullptr);
    EXPECT_EQ(find(QStringLiteral("invite-manager-empty")), nullptr);
}

TEST_F(ChatPageViewTest, StatusLineClosesAndTheKeyRotationAsksFirst) {
    EXPECT_EQ(find(QStringLiteral("chat-temporary-id"))->property("text").toString(),
              QStringLiteral("临时ID：") + QString::fromStdString(chat->displayName) +
                  QStringLiteral(" · 每 1 条自动更换"));
    chat->notice = "同步失败";
    announceHandEdits();
    EXPECT_EQ(waitForItem(QStringLiteral("chat-status-text"))->property("text").toString(),
              QStringLiteral("同步失败"));
    click(QStringLiteral("chat-status-close"));
    EXPECT_FALSE(chat->notice.has_value());
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("chat-status")) == nullptr; }));

    // "取消" changes nothing; "更新群密钥" runs the rotation, whose failure the snack bar shows.
    chooseMenu("rekey");
    click(QStringLiteral("chat-rekey-cancel"));
    EXPECT_TRUE(
        waitFor([&] { return page->findChild<QObject*>(QStringLiteral("chat-rekey-dialog")) == nullptr; }));
    test::drainEvents();
    EXPECT_TRUE(snackBar().isEmpty()) << snackBar().toStdString();
    chooseMenu("rekey");
    click(QStringLiteral("chat-rekey-confirm"));
    EXPECT_TRUE(waitFor([&] { return !snackBar().isEmpty(); }));
    EXPECT_EQ(chat->activeGroup->keyEpoch, 1);
}

// A rotation the service took ends in the new epoch, and the owner is told so.
TEST_F(ChatPageViewTest, AFinishedKeyRotationSaysSo) {
    rotations = true;
    chooseMenu("rekey");
    click(QStringLiteral("chat-rekey-confirm"));
    EXPECT_TRUE(waitFor([&] { return !snackBar().isEmpty(); }));
    EXPECT_EQ(snackBar(), QStringLiteral("已更新本群密钥"));
    ASSERT_TRUE(chat->activeGroup);
    EXPECT_EQ(chat->activeGroup->keyEpoch, 2);
    EXPECT_FALSE(chat->notice.has_value()) << *chat->notice;
}

// The filled confirmation keeps the dialog's padding from its rounded edges: flush with them, the
// corner's curve cuts into the button.
TEST_F(ChatPageViewTest, TheKeyRotationButtonsKeepTheDialogPadding) {
    chooseMenu("rekey");
    QQuickItem* confirm = waitForItem(QStringLiteral("chat-rekey-confirm"));
    ASSERT_NE(confirm, nullptr);
    waitForOpenedPopups(confirm);
    auto* dialog = page->findChild<QObject*>(QStringLiteral("chat-rekey-dialog"));
    ASSERT_NE(dialog, nullptr);
    auto* background = dialog->property("background").value<QQuickItem*>();
    ASSERT_NE(background, nullptr);
    const qreal padding = dialog->property("padding").toReal();
    const QRectF inner = background->mapRectToScene(QRectF(0, 0, background->width(), background->height()))
                             .adjusted(padding, padding, -padding, -padding);
    for (const char* key : {"chat-rekey-confirm", "chat-rekey-cancel"}) {
        SCOPED_TRACE(key);
        QQuickItem* button = find(QString::fromLatin1(key));
        ASSERT_NE(button, nullptr);
        // The drawn part of the button: its background, within the control's insets.
        auto* drawn = button->property("background").value<QQuickItem*>();
        ASSERT_NE(drawn, nullptr);
        const QRectF shown = drawn->mapRectToScene(QRectF(0, 0, drawn->width(), drawn->height()));
        EXPECT_LE(shown.right(), inner.right() + 0.5);
        EXPECT_LE(shown.bottom(), inner.bottom() + 0.5);
    }
}

TEST_F(ChatPageViewTest, AVoiceRecordedBeforeTheGroupChangedIsNotSent) {
    click(QStringLiteral("chat-microphone"));
    click(QStringLiteral("voice-record"));
    ASSERT_NE(waitForItem(QStringLiteral("voice-stop")), nullptr);
    voice.speak();
    click(QStringLiteral("voice-stop"));
    click(QStringLiteral("voice-preview"));
    QQuickItem* send = waitForItem(QStringLiteral("voice-send"));
    ASSERT_TRUE(waitFor([&] { return send->isEnabled(); }));

    Group elsewhere = *chat->activeGroup;
    elsewhere.groupId = "another-group";
    chat->activeGroup = elsewhere;
    click(send);
    QQuickItem* line = waitForItem(QStringLiteral("voice-message"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->property("text").toString(), QStringLiteral("聊天已经切换，请在原群重新录制"));
    EXPECT_NE(find(QStringLiteral("voice-composer")), nullptr);
    EXPECT_TRUE(relay.posts.empty());
}

TEST_F(ChatPageViewTest, ReadOnlyGroupShowsItsBannerAndDisablesEverySendingControl) {
    Group stale = *chat->activeGroup;
    stale.keyEpoch = 0;
    chat->activeGroup = stale;
    announceHandEdits();
    EXPECT_EQ(waitForItem(QStringLiteral("chat-banner-text"))->property("text").toString(),
              QStringLiteral("本群正在等待群主更新密钥，历史保留。"));
    EXPECT_NE(find(QStringLiteral("chat-banner-rekey")), nullptr);
    for (const char* control : {"chat-composer", "chat-send", "chat-microphone", "chat-invite"}) {
        SCOPED_TRACE(control);
        EXPECT_FALSE(find(QString::fromLatin1(control))->isEnabled());
    }
    EXPECT_EQ(find(QStringLiteral("chat-strip-text"))->property("text").toString(),
              QStringLiteral("只读历史 · 当前不能发送"));

    chat->activeGroup.reset();
    announceHandEdits();
    EXPECT_NE(waitForItem(QStringLiteral("chat-progress")), nullptr);
}

// A message arriving at the end of the list glides there. The glide starts before the new row is
// laid out, so the end it heads for must follow the row's real height as it becomes known; one
// that kept the end of its start would stop a row short, with the newest message below the view.
TEST_F(ChatPageViewTest, AGlideToANewMessageHeadsForTheListsRealEnd) {
    QQuickItem* list = receiveShownAtTheEnd(12);
    ASSERT_NE(list, nullptr);
    auto* glide = list->findChild<QObject*>(QStringLiteral("chat-scroll-animation"));
    ASSERT_NE(glide, nullptr);
    int gliding = 0;
    int shortOfTheEnd = 0;
    QObject frameWatch; // the watch reads these locals: it ends with them
    QObject::connect(view.get(), &QQuickWindow::afterAnimating, &frameWatch, [&] {
        if (!glide->property("running").toBool()) {
            return;
        }
        ++gliding;
        const qreal end = std::max(list->property("originY").toReal(),
                                   list->property("originY").toReal() +
                                       list->property("contentHeight").toReal() - list->height());
        shortOfTheEnd += glide->property("to").toReal() < end - 0.5 ? 1 : 0;
    });
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QString newest = QString::fromStdString(receive("又一条 " + std::to_string(i)));
        EXPECT_TRUE(waitFor([&] {
            return !glide->property("running").toBool() && list->property("atYEnd").toBool() &&
                   cardInView(list, newest);
        }));
    }
    EXPECT_GT(gliding, 0);
    EXPECT_EQ(shortOfTheEnd, 0) << "frames of a glide heading above the end of the list";
}

TEST_F(ChatPageViewTest, ThePickerOutlivesItsRowAndClosesWhenItsMessageGoes) {
    const std::string first = receive("最早的一条");
    longPress(waitForItem(key("message-card-", first)));
    QPointer<QQuickItem> box = find(QStringLiteral("reaction-picker"));
    ASSERT_FALSE(box.isNull());

    // Messages arrive while it is open: the list scrolls to the newest and drops the first row.
    for (int i = 0; i < 30; ++i) {
        receive("新消息 " + std::to_string(i));
    }
    QQuickItem* list = find(QStringLiteral("chat-messages"));
    ASSERT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }));
    ASSERT_TRUE(waitFor([&] { return find(key("message-card-", first)) == nullptr; }));
    ASSERT_FALSE(box.isNull());
    EXPECT_TRUE(box->isVisible());
    click(QStringLiteral("reaction-pick-") + kThumbsUp);
    EXPECT_TRUE(waitFor([&] { return reactedWith(first, kThumbsUp); }));
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker")) == nullptr; }));

    // Its message leaves the list: the picker closes and answers nothing.
    const std::string last = chat->messages.back().envelope.messageId;
    longPress(waitForItem(key("message-card-", last)));
    ASSERT_NE(find(QStringLiteral("reaction-picker")), nullptr);
    chat->messages.pop_back();
    announceHandEdits();
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker")) == nullptr; }));
}

TEST_F(ChatPageViewTest, RightClickAndTheKeyboardOpenTheSamePicker) {
    const std::string id = receive("键盘也能回应");
    QQuickItem* card = waitForItem(key("message-card-", id));
    ASSERT_NE(card, nullptr);
    QTest::mouseClick(view.get(), Qt::RightButton, Qt::NoModifier, centre(card));
    QQuickItem* box = waitForItem(QStringLiteral("reaction-picker"));
    ASSERT_NE(box, nullptr);
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->text(QAccessible::Name), QStringLiteral("回应这条消息"));
    waitForOpenedPopups(box);
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker")) == nullptr; }));

    // Tab reaches the list, which gives the focus to the newest message in view.
    QQuickItem* list = find(QStringLiteral("chat-messages"));
    list->forceActiveFocus(Qt::TabFocusReason);
    auto* bubble = list->property("currentItem").value<QQuickItem*>();
    ASSERT_NE(bubble, nullptr);
    EXPECT_TRUE(bubble->hasActiveFocus());
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(bubble);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->text(QAccessible::Name).contains(QStringLiteral("：键盘也能回应，")))
        << node->text(QAccessible::Name).toStdString();
    EXPECT_TRUE(node->text(QAccessible::Name).endsWith(QStringLiteral("，已暂存")));

    // The context-menu key opens the picker with the focus on the first quick reaction; the
    // arrows move along the row and Enter chooses.
    press(Qt::Key_Menu);
    box = waitForItem(QStringLiteral("reaction-picker"));
    ASSERT_NE(box, nullptr);
    waitForOpenedPopups(box);
    press(Qt::Key_Right);
    press(Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return reactedWith(id, QStringLiteral("❤️")); }));
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("reaction-picker")) == nullptr; }));

    // The focus is back on the message, where Shift+F10 opens the picker too.
    ASSERT_TRUE(waitFor([&] {
        auto* current = list->property("currentItem").value<QQuickItem*>();
        return current != nullptr && current->hasActiveFocus();
    }));
    press(Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_NE(waitForItem(QStringLiteral("reaction-picker")), nullptr);
}

// A long chat is browsed by keys: from the composer PageUp/PageDown and Ctrl+Home/Ctrl+End (a bare
// Home or End there moves the caret, not the list), in the list PageUp/PageDown and Home/End; the
// end is followed again once the list is back there.
TEST_F(ChatPageViewTest, KeysBrowseALongChatFromTheComposerAndFromTheList) {
    QQuickItem* list = showLongChat(300);
    ASSERT_NE(list, nullptr);
    const auto atEnd = [&] { return list->property("atYEnd").toBool() && cardInView(list, "row-299"); };
    // The start shows the first row below the list's top margin, the margin itself in view.
    const auto atStart = [&] {
        const qreal margin = list->property("topMargin").toReal();
        const qreal startY = list->property("originY").toReal() - margin;
        return std::abs(list->property("contentY").toReal() - startY) < 0.5 && rowAt(list, margin + 1) == 0;
    };
    const auto contentY = [&] { return list->property("contentY").toReal(); };
    // A page that does not reach an end moves at least half a view, and the band of kPageOverlap
    // inside the far edge is still in view: the rows there are seen again and nothing is skipped.
    // The band is followed on the row under it, which keeps its place in the content meanwhile.
    const auto expectPage = [&](Qt::Key key, const char* where) {
        SCOPED_TRACE(where);
        const bool down = key == Qt::Key_PageDown;
        const qreal height = list->height();
        const qreal inner = down ? height - kPageOverlap : kPageOverlap; // the band's inner side
        // The rows a move put in view are built on the list's next layout.
        ASSERT_TRUE(waitFor([&] { return rowAt(list, inner) >= 0; })) << "no row under the band";
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                                  Q_ARG(int, rowAt(list, inner)));
        ASSERT_NE(row, nullptr);
        const QPointer<QQuickItem> anchor = row;
        const qreal intoRow = contentY() + inner - row->y();
        const qreal before = contentY();
        press(key);
        test::drainEvents();
        EXPECT_NE(contentY(), before);
        ASSERT_FALSE(anchor.isNull()) << "the row at the far edge left the view";
        const qreal innerNow = anchor->y() + intoRow - contentY(); // where the band's inner side is now
        if (down) {
            EXPECT_GE(innerNow, -0.5) << "the band at the bottom left the view";
            EXPECT_LE(innerNow, height / 2 - kPageOverlap + 0.5) << "less than half a view";
        } else {
            EXPECT_LE(innerNow, height + 0.5) << "the band at the top left the view";
            EXPECT_GE(innerNow, height / 2 + kPageOverlap - 0.5) << "less than half a view";
        }
    };

    // A bare Home or End in the composer moves the caret and leaves the list where it is.
    composer()->forceActiveFocus();
    composer()->setProperty("text", QStringLiteral("草稿"));
    composer()->setProperty("cursorPosition", 2);
    const qreal endY = contentY();
    press(Qt::Key_Home);
    EXPECT_EQ(composer()->property("cursorPosition").toInt(), 0);
    test::drainEvents();
    EXPECT_EQ(contentY(), endY);
    EXPECT_TRUE(atEnd());

    press(Qt::Key_Home, Qt::ControlModifier);
    EXPECT_TRUE(waitFor(atStart));
    EXPECT_TRUE(composer()->hasActiveFocus());
    const qreal startY = contentY();
    press(Qt::Key_End);
    EXPECT_EQ(composer()->property("cursorPosition").toInt(), 2);
    test::drainEvents();
    EXPECT_EQ(contentY(), startY);
    EXPECT_TRUE(atStart());

    expectPage(Qt::Key_PageDown, "composer, page down from the start");
    EXPECT_FALSE(atStart());
    press(Qt::Key_End, Qt::ControlModifier);
    EXPECT_TRUE(waitFor(atEnd));
    expectPage(Qt::Key_PageUp, "composer, page up from the end");
    EXPECT_FALSE(list->property("atYEnd").toBool());
    press(Qt::Key_PageDown);
    press(Qt::Key_PageDown);
    EXPECT_TRUE(waitFor(atEnd));

    // In the list: Home and End, the focus moving with the view.
    list->forceActiveFocus(Qt::TabFocusReason);
    press(Qt::Key_Home);
    EXPECT_TRUE(waitFor(atStart));
    auto* current = list->property("currentItem").value<QQuickItem*>();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(list->property("currentIndex").toInt(), 0);
    EXPECT_TRUE(current->hasActiveFocus());
    expectPage(Qt::Key_PageDown, "list, page down from the start");
    EXPECT_FALSE(atStart());
    expectPage(Qt::Key_PageDown, "list, another page down");
    expectPage(Qt::Key_PageUp, "list, a page back up");
    press(Qt::Key_End);
    EXPECT_TRUE(waitFor(atEnd));
    EXPECT_EQ(list->property("currentIndex").toInt(), 299);
    // Back at the end the list follows it again: a taller newest row still ends in view.
    chat->messages.back().text = std::string(2000, 'x');
    announceHandEdits();
    EXPECT_TRUE(waitFor(atEnd));
}

// The scroll bar of a chat of thousands of rows is dragged to its middle: the view goes there by
// row, building no more than a view's worth of rows on the way, and stays there; dragged back
// down, the list follows its end again.
TEST_F(ChatPageViewTest, DraggingTheScrollBarJumpsByRowWithoutBuildingTheRowsBetween) {
    constexpr int kRows = 3000;
    QQuickItem* list = showLongChat(kRows);
    ASSERT_NE(list, nullptr);
    QQuickItem* bar = waitForItem(QStringLiteral("chat-scroll-bar"));
    ASSERT_NE(bar, nullptr);
    expectTheBarShowsTheRowsInView(list);
    ASSERT_FALSE(HasFailure());
    auto* content = list->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    const auto built = [&] { return int(content->childItems().size()); };
    const int builtAtEnd = built();

    const auto drag = [&](qreal fromShare, qreal toShare) {
        const QPointF from(bar->width() / 2, bar->height() * fromShare);
        const QPointF to(bar->width() / 2, bar->height() * toShare);
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, bar->mapToScene(from).toPoint());
        int mostBuilt = 0;
        for (int step = 1; step <= 8; ++step) {
            QTest::mouseMove(view.get(), bar->mapToScene(from + (to - from) * step / 8.0).toPoint());
            mostBuilt = std::max(mostBuilt, built());
        }
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, bar->mapToScene(to).toPoint());
        test::drainEvents();
        return std::max(mostBuilt, built());
    };
    // The handle is drawn at least at its minimum size: it is grabbed in the middle of what shows.
    const auto handle = [&] {
        return bar->property("visualPosition").toReal() + bar->property("visualSize").toReal() / 2;
    };
    const qreal size = bar->property("size").toReal();
    EXPECT_LE(drag(handle(), 0.5), builtAtEnd + 40);
    const int top = rowAt(list, list->property("topMargin").toReal() + 1);
    const int rowsInView = int(size * kRows) + 1;
    EXPECT_NEAR(top, kRows / 2, rowsInView + 2);
    EXPECT_FALSE(list->property("atYEnd").toBool());
    // The handle stays where it was let go, however the heights of the rows built differ.
    EXPECT_NEAR(handle(), 0.5, 0.03);
    // A row that grows does not pull the list back to the end.
    chat->messages[kRows - 1].text = std::string(3000, 'y');
    announceHandEdits();
    test::drainEvents();
    EXPECT_NEAR(rowAt(list, list->property("topMargin").toReal() + 1), top, 1);

    drag(handle(), 1.0);
    EXPECT_TRUE(waitFor([&] { return list->property("atYEnd").toBool() && cardInView(list, "row-2999"); }));
}

// The scroll bar shows the rows in view in every state the list reaches, from the first opening
// of a long chat at its newest message on, in every frame drawn.
TEST_F(ChatPageViewTest, TheScrollBarShowsTheRowsInViewInEveryState) {
    QQuickItem* list = showLongChat(300);
    ASSERT_NE(list, nullptr);
    int frames = 0;
    std::vector<std::string> wrong;
    QObject frameWatch; // the watch reads these locals: it ends with them
    const auto watchFrames = [&](QQuickView& window) {
        QObject::connect(&window, &QQuickWindow::frameSwapped, &frameWatch, [&] {
            QObject* shown = window.rootObject();
            auto* rows =
                shown != nullptr ? shown->findChild<QQuickItem*>(QStringLiteral("chat-messages")) : nullptr;
            auto* bar =
                shown != nullptr ? shown->findChild<QQuickItem*>(QStringLiteral("chat-scroll-bar")) : nullptr;
            if (rows == nullptr || bar == nullptr || !rows->isVisible() ||
                rows->property("count").toInt() == 0) {
                return;
            }
            ++frames;
            std::string why;
            if (!barShowsTheRowsInView(rows, bar, &why)) {
                wrong.push_back(why);
            }
        });
    };
    watchFrames(*view);
    const auto grow = [&](std::size_t row) {
        chat->messages[row].text += std::string(1500, 'z');
        announceHandEdits();
    };
    const auto arrive = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ChatMessage m = chat->messages.back();
            m.envelope.messageId = "more-" + std::to_string(chat->messages.size());
            m.text = "又一条";
            chat->messages.push_back(m);
        }
        announceHandEdits();
    };
    const auto wheel = [&](int steps) {
        const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view.get(), &event);
    };
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"opened at the newest message", [&] { showPage(watchFrames); }},
        {"Control+Home", [&] { press(Qt::Key_Home, Qt::ControlModifier); }},
        {"Control+End", [&] { press(Qt::Key_End, Qt::ControlModifier); }},
        {"PageUp", [&] { press(Qt::Key_PageUp); }},
        {"a wheel step down", [&] { wheel(-1); }},
        {"Control+End again", [&] { press(Qt::Key_End, Qt::ControlModifier); }},
        {"the newest row grows", [&] { grow(chat->messages.size() - 1); }},
        {"rows arrive", [&] { arrive(3); }},
        {"the window gets shorter", [&] { view->resize(800, 640); }},
        {"the window gets taller", [&] { view->resize(800, 1000); }},
        {"Control+Home, then a row in view grows",
         [&] {
             press(Qt::Key_Home, Qt::ControlModifier);
             grow(1);
         }},
        {"the window gets shorter at the start", [&] { view->resize(800, 700); }},
        {"opened again", [&] { showPage(watchFrames); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        frames = 0;
        wrong.clear();
        step.act();
        list = waitForItem(QStringLiteral("chat-messages"));
        ASSERT_NE(list, nullptr);
        composer()->forceActiveFocus();
        expectTheBarShowsTheRowsInView(list);
        // Drawn at least once more, so that the state reached is among the frames checked.
        const int drawn = frames;
        view->update();
        EXPECT_TRUE(waitFor([&] { return frames > drawn; }));
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << frames
                                   << " frames, the first: " << (wrong.empty() ? "" : wrong.front());
    }
}

// Tab leaves the composer instead of typing a tab; the message list is a single stop, whatever
// buttons its rows hold.
TEST_F(ChatPageViewTest, TabLeavesTheComposerAndTheListIsOneTabStop) {
    QQuickItem* list = receiveShownAtTheEnd(3);
    ASSERT_NE(list, nullptr);
    typeIntoComposer(QStringLiteral("ab"));
    press(Qt::Key_Tab);
    EXPECT_EQ(composerText(), QStringLiteral("ab"));
    EXPECT_EQ(focused(), find(QStringLiteral("chat-send")));
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(composer()->hasActiveFocus());
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(composerText(), QStringLiteral("ab"));
    EXPECT_EQ(focused(), find(QStringLiteral("chat-microphone")));

    // Back into the list: the focus is on a message, not on one of its buttons.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(list->hasActiveFocus());
    EXPECT_EQ(focused(), list->property("currentItem").value<QQuickItem*>());
    // One more step back leaves the list.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_FALSE(list->hasActiveFocus());
    press(Qt::Key_Tab);
    ASSERT_TRUE(list->hasActiveFocus());
    EXPECT_EQ(focused(), list->property("currentItem").value<QQuickItem*>());
    // The copy buttons are no stops of their own: Control+C copies the focused message.
    press(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("第 2 条"));
    EXPECT_EQ(snackBar(), QStringLiteral("消息已复制"));
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), find(QStringLiteral("chat-microphone")));
}

// The first open of a chat whose history is still on its way shows that it loads, never the
// empty state; the history then shows with its newest message, no frame starting from the top.
TEST_F(ChatPageViewTest, TheFirstSyncShowsLoadingThenTheNewestMessagesWithoutAJump) {
    expectTheFirstSyncLandsAtTheNewest(false);
}

// A first sync that ends while the window is covered shows the newest messages when it is
// uncovered, without gliding there from the oldest.
TEST_F(ChatPageViewTest, AFirstSyncThatEndsUnderThePrivacyCoverShowsTheNewestWithoutAJump) {
    expectTheFirstSyncLandsAtTheNewest(true);
}

TEST_F(ChatPageViewTest, InterfaceIconsAreDrawnInTheThemeColourAndDimWhenDisabled) {
    ThemeModel* theme = root->theme();
    for (const AppPalette palette : {AppPalette::warm, AppPalette::black}) {
        SCOPED_TRACE(palette == AppPalette::warm ? "warm" : "black");
        usePalette(palette);
        Group group = *chat->activeGroup;
        group.keyEpoch = 1;
        chat->activeGroup = group;
        announceHandEdits();
        QQuickItem* invite = waitForItem(QStringLiteral("chat-invite"));
        ASSERT_NE(invite, nullptr);
        ASSERT_TRUE(waitFor([&] { return invite->isEnabled(); }));
        test::drainEvents();
        for (const char* key : {"chat-invite", "chat-menu", "chat-microphone"}) {
            SCOPED_TRACE(key);
            const IconPaint enabled = iconPaint(view->grabWindow(), sceneRect(find(QString::fromLatin1(key))),
                                                theme->surface(), theme->onSurface());
            EXPECT_GT(enabled.inked, 20);
            EXPECT_EQ(enabled.offTint, 0);
            EXPECT_GT(enabled.strongest, 0.9);
        }

        // Read-only: the invite and microphone buttons are disabled and look it.
        group.keyEpoch = 0;
        chat->activeGroup = group;
        announceHandEdits();
        ASSERT_TRUE(waitFor([&] { return !invite->isEnabled(); }));
        test::drainEvents();
        for (const char* key : {"chat-invite", "chat-microphone"}) {
            SCOPED_TRACE(key);
            const IconPaint disabled =
                iconPaint(view->grabWindow(), sceneRect(find(QString::fromLatin1(key))), theme->surface(),
                          theme->onSurface());
            EXPECT_GT(disabled.inked, 20);
            EXPECT_EQ(disabled.offTint, 0);
            EXPECT_LT(disabled.strongest, 0.5);
        }
    }
}

TEST_F(ChatPageViewTest, TextDefaultSymbolsWithTheEmojiSelectorAreInColour) {
    for (const char* emoji : {"☀️", "☁️", "☎️", "⚠️", "✂️"}) {
        SCOPED_TRACE(emoji);
        QQuickItem* text = shownBody(emoji);
        ASSERT_NE(text, nullptr);
        // A monochrome glyph is drawn in the text colour: every pixel a blend of the card and that
        // colour, the inkiest ones reaching it. The colour images leave that line (the pale
        // cloud never comes near the text colour).
        const IconPaint paint = bodyPaint(text);
        EXPECT_GT(paint.inked, 20);
        EXPECT_TRUE(paint.offTint >= 20 || paint.strongest < 0.6) << paint.offTint << " " << paint.strongest;
    }
}

// The body is the data itself, never markup: a sender's tags and entities stay literal, and emoji
// in it (with the selector or without) are drawn in colour while text stays in the ink colour.
TEST_F(ChatPageViewTest, MessageBodyIsPlainTextWithColourEmoji) {
    struct Case {
        const char* text;
        bool colour;
    };
    const Case cases[] = {
        {"☀️ <b>晴</b> &amp; 👍", true},
        {"你好 Hello ☀ 123 <i>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QQuickItem* text = shownBody(c.text);
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(test::showsLiterally(text, QString::fromUtf8(c.text)));
        const IconPaint paint = bodyPaint(text);
        EXPECT_GT(paint.inked, 20);
        if (c.colour) {
            EXPECT_GE(paint.offTint, 20);
        } else {
            EXPECT_EQ(paint.offTint, 0);
        }
    }
}

// A body of a thousand short lines is tens of thousands of pixels tall: only the band of it that
// the window shows is painted, and it follows the list.
TEST_F(ChatPageViewTest, TallBodyPaintsOnlyTheBandTheWindowShows) {
    std::string body;
    for (int line = 0; line < 999; ++line) {
        body += "行\n";
    }
    body += "👍";
    const std::string id = receive(body);
    QQuickItem* text = waitForItem(key("message-text-", id));
    ASSERT_NE(text, nullptr);
    QQuickItem* list = find(QStringLiteral("chat-messages"));
    ASSERT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }));
    test::drainEvents();
    ASSERT_GT(text->height(), ColourEmojiText::kWholeBandHeight);
    ASSERT_EQ(text->childItems().size(), 1);
    const QQuickItem* band = text->childItems().front();
    const QRectF painted(band->position(), band->size());
    const QRectF shown = text->mapRectFromScene(QRectF(0, 0, view->width(), view->height())) &
                         QRectF(0, 0, text->width(), text->height());
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(painted.contains(shown)) << painted.top() << " " << painted.bottom();
    EXPECT_LE(painted.height(), view->height() + 3 * ColourEmojiText::kBandStep);
    // The last line, at the bottom of the view, shows its emoji in colour.
    EXPECT_GE(test::colouredPixels(view->grabWindow(), sceneRect(text)), 20);
}

// A body tall enough to be painted in bands moves in the list while the list stands still: the
// message above it, whose end the view shows, shrinks. The band follows the body to where the
// view now shows it, in the frame it moves.
TEST_F(ChatPageViewTest, ATallBodyThatMovesInTheListIsPaintedWhereItIsShown) {
    std::string lines;
    for (int line = 0; line < 999; ++line) {
        lines += "行\n";
    }
    lines += "👍";
    std::string above;
    for (int line = 0; line < 40; ++line) {
        above += "上面的一条，第 " + std::to_string(line) + " 行\n";
    }
    setChat({above, lines, "最新的一条"});
    QQuickItem* list = waitForItem(QStringLiteral("chat-messages"));
    ASSERT_NE(list, nullptr);
    composer()->forceActiveFocus();
    press(Qt::Key_Home, Qt::ControlModifier);
    // The first row at the top, below the list's top margin.
    ASSERT_TRUE(waitFor([&] { return rowAt(list, list->property("topMargin").toReal() + 1) == 0; }));
    // The end of the message above and the top of the body in view.
    QQuickItem* aboveCard = find(QStringLiteral("message-card-row-0"));
    ASSERT_NE(aboveCard, nullptr);
    list->setProperty("contentY",
                      list->property("contentY").toReal() + aboveCard->height() - list->height() / 2);
    QQuickItem* body = waitForItem(QStringLiteral("message-text-row-1"));
    ASSERT_NE(body, nullptr);
    ASSERT_GT(body->height(), ColourEmojiText::kWholeBandHeight);
    test::drainEvents();
    ASSERT_TRUE(cardInView(list, "row-0"));
    const qreal contentY = list->property("contentY").toReal();

    std::vector<std::string> unpainted;
    const auto checkFrame = [&] {
        const QRectF shown = shownPart(body, list);
        const QQuickItem* band = body->childItems().front();
        const QRectF painted(band->position(), band->size());
        if (shown.height() >= 1 &&
            !painted.adjusted(0, -0.5, 0, 0.5).contains(shown.adjusted(0.5, 0, -0.5, 0))) {
            unpainted.push_back("shown " + std::to_string(shown.top()) + " to " +
                                std::to_string(shown.bottom()) + ", painted " +
                                std::to_string(painted.top()) + " to " + std::to_string(painted.bottom()));
        }
    };
    QObject frameWatch; // the watch reads these locals: it ends with them
    QObject::connect(view.get(), &QQuickWindow::frameSwapped, &frameWatch, checkFrame);
    const qreal bodyTop = body->mapToItem(list, QPointF(0, 0)).y();
    chat->messages[0].text = "上面的一条";
    announceHandEdits();
    ASSERT_TRUE(waitFor([&] { return body->mapToItem(list, QPointF(0, 0)).y() < bodyTop - 600; }));
    view->update();
    test::drainEvents();
    EXPECT_EQ(list->property("contentY").toReal(), contentY) << "the list itself moved";
    checkFrame();
    EXPECT_TRUE(unpainted.empty()) << unpainted.size()
                                   << " frames, the first: " << (unpainted.empty() ? "" : unpainted.front());
}

// A chat of short messages and one body of colour emoji (hundreds of suns, or thousands: taller
// than the band a body paints at once) above the two newest: opened on its newest messages, every
// frame shows rows across the whole view and the body painted wherever the list shows it, from
// the first frame on and after every move up through it.
TEST_F(ChatPageViewTest, ATallEmojiBodyIsPaintedWhereverTheListShowsIt) {
    struct Case {
        const char* name;
        int suns;
        bool rowsArriveWhileShown; // else the page opens on the stored chat
    };
    const Case cases[] = {
        {"500 suns, the page opened on the chat", 500, false},
        {"500 suns arriving while the page shows", 500, true},
        {"3000 suns, the page opened on the chat", 3000, false},
        {"3000 suns arriving while the page shows", 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString suns;
        for (int i = 0; i < c.suns; ++i) {
            suns += QStringLiteral("☀️");
        }
        const std::vector<std::string> texts = {"早",       "出发了吗",         "到了", "好",
                                                "路上小心", suns.toStdString(), "晴天", "走吧"};
        const QString tall = QStringLiteral("message-text-row-5");
        chat->messages.clear();
        if (!c.rowsArriveWhileShown) {
            setChat(texts);
        }

        int frames = 0;
        std::vector<std::string> unpainted;
        const auto checkFrame = [&] {
            QQuickItem* list = find(QStringLiteral("chat-messages"));
            if (list == nullptr || list->property("count").toInt() == 0) {
                return;
            }
            ++frames;
            const auto [first, last] = rowsInView(list);
            if (first < 0 || last < 0) {
                unpainted.push_back("rows " + std::to_string(first) + " to " + std::to_string(last) +
                                    " in view");
            }
            QQuickItem* body = find(tall);
            const QRectF shown = body != nullptr ? shownPart(body, list) : QRectF();
            if (shown.height() < 1 || body->childItems().size() != 1) {
                return;
            }
            const QQuickItem* band = body->childItems().front();
            const QRectF painted(band->position(), band->size());
            if (!painted.adjusted(0, -0.5, 0, 0.5).contains(shown.adjusted(0.5, 0, -0.5, 0))) {
                unpainted.push_back(
                    "body shown " + std::to_string(shown.top()) + " to " + std::to_string(shown.bottom()) +
                    ", painted " + std::to_string(painted.top()) + " to " + std::to_string(painted.bottom()));
            }
        };
        // Every frame is checked, the first one on. A small window: the list scrolls. The view
        // outlives this case, and the check reads this case's locals: the watch ends with them.
        QObject frameWatch;
        showPage([&](QQuickView& window) {
            window.resize(420, 640);
            QObject::connect(&window, &QQuickWindow::frameSwapped, &frameWatch, checkFrame);
        });
        if (c.rowsArriveWhileShown) {
            setChat(texts);
        }
        QQuickItem* list = waitForItem(QStringLiteral("chat-messages"));
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(waitFor([&] { return list->property("atYEnd").toBool() && cardInView(list, "row-7"); }));
        QQuickItem* body = waitForItem(tall);
        ASSERT_NE(body, nullptr);
        ASSERT_FALSE(list->property("atYBeginning").toBool()) << "the chat fits in the view";

        // Every line of the body holds suns: each stretch of it the list shows is in colour.
        const auto expectPaintedWhereShown = [&] {
            // Grabbing draws a frame, and lays out what waited for it: where the body is shown is
            // read after it.
            const QImage window = view->grabWindow();
            const QRect shown = body->mapRectToScene(shownPart(body, list)).toAlignedRect();
            constexpr int kStretch = 40;
            for (int top = shown.top(); top + kStretch <= shown.bottom(); top += kStretch) {
                EXPECT_GE(test::colouredPixels(window, QRect(shown.left(), top, shown.width(), kStretch)), 20)
                    << "blank from " << top << " of " << shown.top() << " to " << shown.bottom();
            }
        };
        expectPaintedWhereShown();
        expectTheBarShowsTheRowsInView(list);

        // Up through the body four fifths of a view at a time, as a wheel or a drag moves it.
        while (!list->property("atYBeginning").toBool() && !HasFailure()) {
            const qreal y = list->property("contentY").toReal();
            list->setProperty("contentY", y - list->height() * 0.8);
            expectPaintedWhereShown();
            if (list->property("contentY").toReal() >= y) {
                break;
            }
        }
        EXPECT_GT(frames, 0);
        EXPECT_TRUE(unpainted.empty())
            << unpainted.size() << " of " << frames
            << " frames, the first: " << (unpainted.empty() ? "" : unpainted.front());
    }
}

} // namespace
} // namespace lumaret
