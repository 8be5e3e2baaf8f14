#include "screenshot_scenes.h"

#include "core/base64.h"
#include "engine/chat_controller.h"
#include "services/secure_store.h"
#include "support/run_task.h"
#include "ui/chat_screen_model.h"
#include "ui/quick_view_helpers.h"
#include "voice/wav_header.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumaret::screenshots {

namespace {

// Controller work the scenes wait for; a slow relay gets generous time.
constexpr int kTaskMs = 30000;

void welcome(Session& session) {
    session.waitShown(QStringLiteral("home-welcome"));
}

void settingsFirstRun(Session& session) {
    session.click(QStringLiteral("welcome-setup"));
    session.waitShown(QStringLiteral("first-run-intro"));
}

// Saves the suggested service through the settings page (the relay is the default service),
// then creates a few groups.
void homeWithGroups(Session& session) {
    session.click(QStringLiteral("save-connect"));
    session.waitFor(
        [&] { return session.controller().online && !session.shown(QStringLiteral("settings-page")); },
        QStringLiteral("the save to connect"));
    for (const char* name : {"周末出走计划", "读书会", "🌿 阳台种菜"}) {
        test::runTask(session.controller().createGroup(name), kTaskMs);
    }
    session.waitShown(QStringLiteral("group-tile-2"));
}

void settings(Session& session) {
    session.click(QStringLiteral("open-settings"));
    session.waitShown(QStringLiteral("device-sections"));
}

// The lower half of the settings: push status, device identity, the prototype's limits and the
// licences.
void settingsLower(Session& session) {
    session.waitShown(QStringLiteral("open-licenses"));
    test::scrollIntoView(session.item(QStringLiteral("open-licenses")));
    session.waitShown(QStringLiteral("device-id"));
}

void licensePage(Session& session) {
    session.click(QStringLiteral("open-licenses"));
    session.waitShown(QStringLiteral("license-page"));
}

void createGroupDialog(Session& session) {
    session.goHome();
    session.click(QStringLiteral("create-group"));
    session.waitShown(QStringLiteral("group-name-field"));
    QTest::qWait(300); // the dialog focuses its field once it has opened
    for (const QChar ch : QStringLiteral("Weekend hike")) {
        QTest::keyClick(&session.view(), ch.toLatin1());
    }
}

// The home tile of the group with this name (tiles follow the groups' activity, not creation).
QString tileOf(Session& session, const QString& name) {
    for (int i = 0;; ++i) {
        const QString key = QStringLiteral("group-tile-%1").arg(i);
        QQuickItem* tile = test::findItem(session.view(), key);
        if (tile == nullptr) {
            throw SceneFailure("no home tile shows the group " + name.toStdString());
        }
        if (tile->property("name").toString() == name) {
            return key;
        }
    }
}

// A group without messages yet.
void chatEmpty(Session& session) {
    session.click(QStringLiteral("create-cancel"));
    session.waitGone(QStringLiteral("group-name-field"));
    session.click(tileOf(session, QStringLiteral("读书会")));
    session.waitShown(QStringLiteral("chat-empty"));
}

// A code for another service: the preview, with the question it raises.
void joinWithPreview(Session& session) {
    session.goHome();
    session.click(QStringLiteral("join-group"));
    session.waitShown(QStringLiteral("join-page"));
    ChatController& c = session.controller();
    Invite invite;
    invite.server = "https://chat.example.org";
    invite.groupId = c.crypto.uuidV4();
    invite.name = "山野徒步小队";
    invite.inviteId = c.crypto.uuidV4();
    invite.secret = b64(c.crypto.randomBytes(32));
    invite.groupKey = b64(c.crypto.randomBytes(32));
    invite.expiresAt = QDateTime::currentMSecsSinceEpoch() + 24 * 3600 * 1000;
    invite.keyEpoch = 1;
    invite.protocolVersion = 2;
    invite.privacyEpoch = 2;
    invite.minClientBuild = 1;
    session.item(QStringLiteral("invite-code"))->setProperty("text", QString::fromStdString(invite.encode()));
    session.click(QStringLiteral("join-confirm"));
    session.waitShown(QStringLiteral("other-server-text"));
}

void privacyCover(Session& session) {
    session.click(QStringLiteral("other-server-cancel"));
    session.waitGone(QStringLiteral("other-server-text"));
    session.click(QStringLiteral("back-button"));
    session.waitShown(QStringLiteral("home-list"));
    session.applicationState().set(Qt::ApplicationInactive);
    session.waitShown(QStringLiteral("privacy-cover"));
}

// The group the chat scenes show, and the messages they point at.
struct Conversation {
    Group group;
    std::string greeting; // the other member's first message
    std::string emoji;    // a recent message, in view at the bottom: the picker opens on it
};

Conversation& conversation() {
    static Conversation shared;
    return shared;
}

bool hasMessage(const ChatController& c, const std::function<bool(const ChatMessage&)>& match) {
    return std::any_of(c.messages.begin(), c.messages.end(), match);
}

const ChatMessage* findText(const ChatController& c, const std::string& text) {
    for (const ChatMessage& m : c.messages) {
        if (m.text == text) {
            return &m;
        }
    }
    return nullptr;
}

// One and a half seconds of a soft two-tone hum: 16 kHz mono 16-bit PCM under a WAV header.
Bytes voiceClip() {
    constexpr std::size_t kSamples = 24000;
    Bytes wav(44 + kSamples * 2);
    writeVoiceWavHeader(wav.data(), kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const double t = double(i) / 16000.0;
        const double fade = std::min(1.0, std::min(t, 1.5 - t) * 10.0);
        const auto sample = static_cast<std::int16_t>(
            fade * 6000.0 *
            (std::sin(2 * std::numbers::pi * 220 * t) + 0.5 * std::sin(2 * std::numbers::pi * 330 * t)));
        wav[44 + 2 * i] = std::uint8_t(std::uint16_t(sample) & 0xff);
        wav[45 + 2 * i] = std::uint8_t(std::uint16_t(sample) >> 8);
    }
    return wav;
}

// Opens the first group on this profile, invites the second installation, and has both talk:
// text, a long text, emoji only, reactions from both members and a voice message.
void chatConversation(Session& session) {
    session.applicationState().set(Qt::ApplicationActive);
    session.waitGone(QStringLiteral("privacy-cover"));
    ChatController& a = session.controller();
    session.click(QStringLiteral("group-tile-0"));
    session.waitShown(QStringLiteral("chat-page"));
    session.waitFor([&] { return a.activeGroup.has_value() && a.canSendToGroup(*a.activeGroup); },
                    QStringLiteral("the group to open"));
    Conversation& talk = conversation();
    talk.group = *a.activeGroup;

    ChatController& b = session.peer();
    const Invite invite = test::runTask(a.createInvite(talk.group), kTaskMs);
    const Group joined = test::runTask(b.join(invite), kTaskMs);
    test::runTask(b.openGroup(joined), kTaskMs);
    session.waitFor([&] { return b.activeGroup && b.canSendToGroup(*b.activeGroup); },
                    QStringLiteral("the second member to be able to send"));

    talk.greeting = "大家好！周六早上八点地铁站 B 口集合，记得带水和雨衣。";
    const std::string plan =
        "路线定了：从北门上山，沿溪谷步道走到观景台吃午饭，下午绕回南门。全程大约 12 公里，"
        "爬升 600 米左右，中间有两个补给点。体力一般的朋友可以在观景台坐缆车下山，我们在南门汇合。";
    test::runTask(b.send(talk.greeting), kTaskMs);
    // Opening the group again reads its member list, which now holds the new member.
    test::runTask(a.openGroup(talk.group), kTaskMs);
    test::runTask(a.syncActive(), kTaskMs);
    test::runTask(a.send("收到，我负责带地图和急救包。"), kTaskMs);
    test::runTask(b.send(plan), kTaskMs);
    talk.emoji = "🏔️🥾☀️";
    test::runTask(a.send(talk.emoji), kTaskMs);
    const Bytes clip = voiceClip();
    test::runTask(a.sendVoice(ByteView(clip.data(), clip.size())), kTaskMs);
    test::runTask(b.syncActive(), kTaskMs);

    session.waitFor([&] { return findText(b, "收到，我负责带地图和急救包。") != nullptr; },
                    QStringLiteral("the second member to receive"));
    const std::string greetingId = findText(b, talk.greeting)->envelope.messageId;
    const std::string replyId = findText(b, "收到，我负责带地图和急救包。")->envelope.messageId;
    test::runTask(b.toggleReaction(greetingId, "👍"), kTaskMs);
    test::runTask(b.toggleReaction(replyId, "❤️"), kTaskMs);
    test::runTask(a.toggleReaction(greetingId, "👍"), kTaskMs);
    test::runTask(a.toggleReaction(greetingId, "🎉"), kTaskMs);

    session.waitFor(
        [&] {
            test::runTask(a.syncActive(), kTaskMs);
            const ChatMessage* greeting = findText(a, talk.greeting);
            const ChatMessage* reply = findText(a, "收到，我负责带地图和急救包。");
            return greeting != nullptr && reply != nullptr && findText(a, plan) != nullptr &&
                   greeting->reactions.size() == 2 && !reply->reactions.empty() &&
                   hasMessage(a, [](const ChatMessage& m) { return m.voice.has_value(); });
        },
        QStringLiteral("both members' messages and reactions"));
}

// The owner's menu, open.
void chatMenuOwner(Session& session) {
    session.click(QStringLiteral("chat-menu"));
    QQuickItem* entry = session.item(QStringLiteral("chat-menu-grant"));
    session.waitFor([&] { return entry->isVisible() && entry->opacity() == 1.0; },
                    QStringLiteral("the menu to open"));
}

// The start of the same conversation, scrolled back to: both members' reactions under the first
// messages.
void chatReactions(Session& session) {
    QTest::keyClick(&session.view(), Qt::Key_Escape);
    session.waitGone(QStringLiteral("chat-menu-grant"));
    QQuickItem* list = session.item(QStringLiteral("chat-messages"));
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    const std::string greeting = findText(session.controller(), conversation().greeting)->envelope.messageId;
    session.waitShown(QStringLiteral("message-reactions-") + QString::fromStdString(greeting));
}

// A message sent while the relay refuses new messages waits in the outbox.
void chatPending(Session& session) {
    ChatController& a = session.controller();
    test::installFault(session.relay(),
                       Json{{"route", "messages.post"},
                            {"groupId", conversation().group.groupId},
                            {"status", 503},
                            {"error", {{"code", "unavailable"}, {"message", "服务暂时不可用"}}}});
    try {
        test::runTask(a.send("到了给我打电话"), kTaskMs);
    } catch (const std::exception&) {
        // The refusal is what this scene shows; the message stays in the outbox.
    }
    session.waitFor(
        [&] {
            const ChatMessage* m = findText(a, "到了给我打电话");
            return m != nullptr && m->state == "pending";
        },
        QStringLiteral("the message to wait in the outbox"));
}

// The owner rotates the group key while that message waits: it belongs to the old key and is
// not sent again by itself.
void chatRetired(Session& session) {
    ChatController& a = session.controller();
    test::runTask(a.rekeyActiveGroup(), kTaskMs);
    test::relayControl(session.relay(), "DELETE", "/faults");
    session.waitFor(
        [&] {
            test::runTask(a.flushOutbox(*a.activeGroup), kTaskMs);
            const ChatMessage* m = findText(a, "到了给我打电话");
            return m != nullptr && m->state == "retired";
        },
        QStringLiteral("the waiting message to be retired"));
}

void pickerCollapsed(Session& session) {
    const QString card =
        QStringLiteral("message-card-") +
        QString::fromStdString(findText(session.controller(), conversation().emoji)->envelope.messageId);
    session.waitShown(card);
    session.longPress(card, QStringLiteral("reaction-picker"));
}

void pickerSearch(Session& session) {
    session.click(QStringLiteral("reaction-more"));
    session.waitShown(QStringLiteral("reaction-search"));
    session.item(QStringLiteral("reaction-search"))->forceActiveFocus();
    for (const char letter : {'c', 'a', 't'}) {
        QTest::keyClick(&session.view(), letter);
    }
    session.waitShown(QStringLiteral("reaction-grid-🐈"));
}

// The same picker, opened the desktop way: a right-click on the text message.
void pickerByRightClick(Session& session) {
    session.click(QStringLiteral("reaction-close"));
    session.waitGone(QStringLiteral("reaction-picker"));
    const QString card =
        QStringLiteral("message-card-") +
        QString::fromStdString(findText(session.controller(), conversation().emoji)->envelope.messageId);
    session.rightClick(card);
    session.waitShown(QStringLiteral("reaction-picker"));
}

void inviteSheet(Session& session) {
    session.click(QStringLiteral("reaction-close"));
    session.waitGone(QStringLiteral("reaction-picker"));
    session.click(QStringLiteral("chat-invite"));
    session.waitShown(QStringLiteral("compact-invite-code"));
}

// The manager's row of the invitation the invite sheet made.
QString inviteRow(Session& session) {
    auto* screen = session.item(QStringLiteral("chat-page"))->property("screen").value<ChatScreenModel*>();
    return QStringLiteral("invite-revoke-") + screen->inviteId();
}

// The invitations made on this device, one of them from the sheet before.
void inviteManager(Session& session) {
    QTest::keyClick(&session.view(), Qt::Key_Escape);
    session.waitGone(QStringLiteral("compact-invite-code"));
    session.chooseMenu(QStringLiteral("invites"));
    session.waitShown(inviteRow(session));
}

void keyRotationDialog(Session& session) {
    QTest::keyClick(&session.view(), Qt::Key_Escape);
    session.waitGone(inviteRow(session));
    session.chooseMenu(QStringLiteral("rekey"));
    session.waitShown(QStringLiteral("chat-rekey-confirm"));
}

void diagnosticsSheet(Session& session) {
    session.click(QStringLiteral("chat-rekey-cancel"));
    session.waitGone(QStringLiteral("chat-rekey-confirm"));
    session.chooseMenu(QStringLiteral("network"));
    session.waitShown(QStringLiteral("diagnostics-sheet-content"));
}

// The voice composer's faces, on the fake microphone the session installed.
void voiceIdle(Session& session) {
    QTest::keyClick(&session.view(), Qt::Key_Escape);
    session.waitGone(QStringLiteral("diagnostics-sheet-content"));
    session.click(QStringLiteral("chat-microphone"));
    session.waitShown(QStringLiteral("voice-record"));
}

void voiceRecording(Session& session) {
    session.click(QStringLiteral("voice-record"));
    session.waitShown(QStringLiteral("voice-stop"));
    session.voice().speak();
}

// The voice changer at work: held until the face has been grabbed.
void voiceChanging(Session& session) {
    session.voiceChanger().hold();
    session.click(QStringLiteral("voice-stop"));
    session.waitShown(QStringLiteral("voice-busy-line"));
}

void voiceReady(Session& session) {
    session.voiceChanger().release();
    session.waitShown(QStringLiteral("voice-send"));
}

// The id of the conversation's voice message.
QString voiceMessageId(const Session& session) {
    const ChatController& a = session.controller();
    const auto voice = std::find_if(a.messages.begin(), a.messages.end(),
                                    [](const ChatMessage& m) { return m.voice.has_value(); });
    if (voice == a.messages.end()) {
        throw SceneFailure("the conversation holds no voice message");
    }
    return QString::fromStdString(voice->envelope.messageId);
}

// The voice message of the conversation playing on the fake speaker.
void voicePlaying(Session& session) {
    session.click(QStringLiteral("voice-cancel"));
    session.waitGone(QStringLiteral("voice-composer"));
    const QString id = voiceMessageId(session);
    session.click(QStringLiteral("voice-play-") + id);
    QQuickItem* icon = session.item(QStringLiteral("voice-icon-") + id);
    session.waitFor([&] { return icon->property("name").toString() == QStringLiteral("stop"); },
                    QStringLiteral("the voice message to play"));
}

// A paste into the middle of a long draft: the draft stays whole, the paste is cut to what fits.
void composerLimit(Session& session) {
    // Nothing of the scene before goes on playing in this one: the bubble's button stops it.
    const QString voiceId = voiceMessageId(session);
    QQuickItem* voiceIcon = session.item(QStringLiteral("voice-icon-") + voiceId);
    if (voiceIcon->property("name").toString() == QStringLiteral("stop")) {
        session.click(QStringLiteral("voice-play-") + voiceId);
    }
    session.waitFor([&] { return voiceIcon->property("name").toString() == QStringLiteral("play"); },
                    QStringLiteral("the voice message of the scene before to stop"), 5000);
    QQuickItem* composer = session.item(QStringLiteral("chat-composer"));
    const QString line =
        QStringLiteral("路线、集合时间、装备清单和补给点都写在这里，方便大家出发前再看一遍。\n");
    QString draft;
    while (draft.size() < 990) {
        draft += line;
    }
    draft.truncate(990);
    composer->forceActiveFocus();
    composer->setProperty("text", draft);
    composer->setProperty("cursorPosition", line.size());
    QGuiApplication::clipboard()->setText(
        QStringLiteral("补充：山顶风大，记得带一件防风外套，另外每人至少两升水。"));
    QTest::keyClick(&session.view(), Qt::Key_V, Qt::ControlModifier);
    session.waitFor([&] { return composer->property("text").toString().size() == 1000; },
                    QStringLiteral("the composer to fill up"));
}

// A group someone else owns: its menu holds the connection report alone.
void chatMenuMember(Session& session) {
    session.item(QStringLiteral("chat-composer"))->setProperty("text", QString());
    ChatController& a = session.controller();
    ChatController& b = session.peer();
    const Group theirs = test::runTask(b.createGroup("山野徒步小队"), kTaskMs);
    const Invite invite = test::runTask(b.createInvite(theirs), kTaskMs);
    test::runTask(a.join(invite), kTaskMs);
    session.goHome();
    session.click(tileOf(session, QStringLiteral("山野徒步小队")));
    session.waitShown(QStringLiteral("chat-page"));
    session.waitFor([&] { return a.activeGroup && a.activeGroup->groupId == theirs.groupId; },
                    QStringLiteral("the member's group to open"));
    session.click(QStringLiteral("chat-menu"));
    QQuickItem* entry = session.item(QStringLiteral("chat-menu-network"));
    session.waitFor([&] { return entry->isVisible() && entry->opacity() == 1.0; },
                    QStringLiteral("the menu to open"));
}

constexpr int kLongChatMessages = 1200;

// A long chat's history, the first time it is opened: the relay holds its first page back a
// moment, and the chat shows that it loads rather than an empty group.
void chatLoading(Session& session) {
    QTest::keyClick(&session.view(), Qt::Key_Escape);
    session.waitGone(QStringLiteral("chat-menu-network"));
    ChatController& a = session.controller();
    ChatController& b = session.peer();
    const Group theirs = test::runTask(b.createGroup("长途骑行群"), kTaskMs);
    test::runTask(b.openGroup(theirs), kTaskMs);
    const std::string route =
        " 站：从河口出发，沿江骑到老桥，补水后继续往北，傍晚前到营地。路况平整，注意大车。";
    for (int i = 1; i <= kLongChatMessages; ++i) {
        // Short and long messages mixed, as a real chat is.
        const std::string text = "第 " + std::to_string(i) + (i % 4 == 0 ? route : std::string(" 条"));
        test::runTask(b.send(text), kTaskMs);
    }
    // Every message is on the relay before the chat is opened there.
    session.waitFor(
        [&] {
            test::runTask(b.flushOutbox(theirs), kTaskMs);
            return std::count_if(b.messages.begin(), b.messages.end(), [](const ChatMessage& m) {
                       return m.state == "stored";
                   }) >= kLongChatMessages;
        },
        QStringLiteral("the long history to reach the relay"), 120000);
    const Invite invite = test::runTask(b.createInvite(theirs), kTaskMs);
    test::runTask(a.join(invite), kTaskMs);
    test::installFault(session.relay(), Json{{"route", "messages.get"},
                                             {"groupId", theirs.groupId},
                                             {"deviceId", a.identity->deviceId},
                                             {"count", 1},
                                             {"delayMs", 4000}});
    session.goHome();
    session.click(tileOf(session, QStringLiteral("长途骑行群")));
    session.waitShown(QStringLiteral("chat-loading"));
}

// The same chat once its history is in, its scroll bar dragged to the middle.
void chatLongMiddle(Session& session) {
    ChatController& a = session.controller();
    session.waitFor([&] { return a.messages.size() >= std::size_t(kLongChatMessages); },
                    QStringLiteral("the long history to arrive"));
    QQuickItem* list = session.item(QStringLiteral("chat-messages"));
    session.waitFor([&] { return list->property("atYEnd").toBool(); }, QStringLiteral("the list to end"));
    QQuickItem* bar = session.item(QStringLiteral("chat-scroll-bar"));
    session.waitFor([&] { return bar->property("size").toReal() < 1; }, QStringLiteral("the scroll bar"));
    // The handle sits at the bottom, drawn at least at its minimum size; it is dragged up to the
    // middle of its track.
    const qreal handle = bar->property("visualPosition").toReal() + bar->property("visualSize").toReal() / 2;
    const QPointF from(bar->width() / 2, bar->height() * handle);
    const QPointF to(bar->width() / 2, bar->height() * 0.5);
    QQuickView& view = session.view();
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, bar->mapToScene(from).toPoint());
    for (int step = 1; step <= 10; ++step) {
        QTest::mouseMove(&view, bar->mapToScene(from + (to - from) * step / 10.0).toPoint());
        QTest::qWait(16);
    }
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, bar->mapToScene(to).toPoint());
    session.waitFor(
        [&] { return !list->property("atYEnd").toBool() && !list->property("atYBeginning").toBool(); },
        QStringLiteral("the list to stand in the middle"));
}

// The relay cannot be reached when the program starts: participation cannot be verified, so the
// gate comes up; the user chooses to read the local history.
void homeReadOnly(Session& session) {
    session.restart(false);
    session.waitShown(QStringLiteral("view-local-history"));
    session.click(QStringLiteral("view-local-history"));
    session.waitShown(QStringLiteral("read-only-card"));
    session.waitShown(QStringLiteral("group-tile-0"));
}

// The conversation's group opened from there, read-only.
void chatReadOnly(Session& session) {
    session.click(tileOf(session, QString::fromStdString(conversation().group.name)));
    session.waitShown(QStringLiteral("chat-banner-text"));
    QQuickItem* banner = session.item(QStringLiteral("chat-banner-text"));
    session.waitFor(
        [&] {
            return banner->property("text").toString() ==
                   QStringLiteral("本机历史 · 只读，参与验证完成前不能发送。");
        },
        QStringLiteral("the read-only banner"));
    session.waitFor([&] { return !session.controller().messages.empty(); },
                    QStringLiteral("the local history to load"));
}

// The service demands a newer build: the next request is refused and the gate replaces the pages.
// The relay answers again first, and the program starts anew against it.
void upgradeGate(Session& session) {
    session.restart(true);
    session.waitFor([&] { return session.controller().participationAllowed(); },
                    QStringLiteral("participation to be verified"));
    session.waitShown(QStringLiteral("home-list"));
    test::relayControl(session.relay(), "POST", "/policy", Json{{"minClientBuild", 999999}});
    test::runTask(session.controller().refreshPolicy(), kTaskMs);
    session.waitShown(QStringLiteral("upgrade-gate"));
}

// The keyring does not answer: the start stops on the waiting face with its reason.
void startUpFailed(Session& session) {
    // Only the identity's entry fails: the palette the shots switch still gets written.
    session.keychain().failingName = secure_names::kIdentitySeed;
    session.keychain().failWith = "Secret Service unavailable";
    session.restart(true, false);
    session.waitShown(QStringLiteral("home-start-notice"));
}

} // namespace

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> table = {
        {QStringLiteral("welcome"), welcome},
        {QStringLiteral("settings-first-run"), settingsFirstRun},
        {QStringLiteral("home-groups"), homeWithGroups},
        {QStringLiteral("settings"), settings},
        {QStringLiteral("settings-lower"), settingsLower},
        {QStringLiteral("license-page"), licensePage},
        {QStringLiteral("create-group-dialog"), createGroupDialog},
        {QStringLiteral("chat-empty"), chatEmpty},
        {QStringLiteral("join-preview"), joinWithPreview},
        {QStringLiteral("privacy-cover"), privacyCover},
        {QStringLiteral("chat"), chatConversation},
        {QStringLiteral("chat-menu-owner"), chatMenuOwner},
        {QStringLiteral("chat-reactions"), chatReactions},
        {QStringLiteral("chat-pending"), chatPending},
        {QStringLiteral("chat-retired"), chatRetired},
        {QStringLiteral("reaction-picker"), pickerCollapsed},
        {QStringLiteral("reaction-picker-search"), pickerSearch},
        {QStringLiteral("reaction-picker-right-click"), pickerByRightClick},
        {QStringLiteral("invite-sheet"), inviteSheet},
        {QStringLiteral("invite-manager"), inviteManager},
        {QStringLiteral("key-rotation-dialog"), keyRotationDialog},
        {QStringLiteral("diagnostics-sheet"), diagnosticsSheet},
        {QStringLiteral("voice-composer"), voiceIdle},
        {QStringLiteral("voice-recording"), voiceRecording},
        {QStringLiteral("voice-changing"), voiceChanging},
        {QStringLiteral("voice-ready"), voiceReady},
        {QStringLiteral("voice-playing"), voicePlaying},
        {QStringLiteral("composer-limit"), composerLimit},
        {QStringLiteral("chat-menu-member"), chatMenuMember},
        {QStringLiteral("chat-loading"), chatLoading},
        {QStringLiteral("chat-long-middle"), chatLongMiddle},
        {QStringLiteral("home-read-only"), homeReadOnly},
        {QStringLiteral("chat-read-only"), chatReadOnly},
        {QStringLiteral("upgrade-gate"), upgradeGate},
        {QStringLiteral("start-up-failed"), startUpFailed},
    };
    return table;
}

} // namespace lumaret::screenshots
