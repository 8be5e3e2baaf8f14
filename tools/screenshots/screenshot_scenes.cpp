#include "screenshot_scenes.h"

#include "core/base64.h"
#include "engine/chat_controller.h"
#include "support/run_task.h"

#include <QDateTime>

#include <QMetaObject>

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

// A code for another service: the preview, with the question it raises.
void joinWithPreview(Session& session) {
    session.click(QStringLiteral("back-button"));
    session.waitShown(QStringLiteral("home-list"));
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

// The service demands a newer build: the next request is refused and the gate replaces the pages.
void upgradeGate(Session& session) {
    session.applicationState().set(Qt::ApplicationActive);
    session.waitGone(QStringLiteral("privacy-cover"));
    test::relayControl(session.relay(), "POST", "/policy", Json{{"minClientBuild", 999999}});
    test::runTask(session.controller().refreshPolicy(), kTaskMs);
    session.waitShown(QStringLiteral("upgrade-gate"));
}

} // namespace

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> table = {
        {QStringLiteral("welcome"), welcome},
        {QStringLiteral("settings-first-run"), settingsFirstRun},
        {QStringLiteral("home-groups"), homeWithGroups},
        {QStringLiteral("settings"), settings},
        {QStringLiteral("join-preview"), joinWithPreview},
        {QStringLiteral("privacy-cover"), privacyCover},
        {QStringLiteral("upgrade-gate"), upgradeGate},
    };
    return table;
}

} // namespace lumaret::screenshots
