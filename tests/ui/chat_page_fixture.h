#pragma once

#include "ui/app_root_model.h"
#include "ui/offline_networking.h"

#include "chat_view_helpers.h"
#include "engine/chat_group_fixture.h"
#include "voice_view_fakes.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace lumaret::test {

// The chat page on a real controller with one open group of epoch 1, talking to the in-process
// relay of the engine tests, shown in an offscreen window.
class ChatPageFixture : public ChatGroupFixture {
protected:
    VoiceRig voice;
    std::unique_ptr<AppRootModel> root;
    std::unique_ptr<QQuickView> view;
    QQuickItem* page = nullptr;
    ChatController* chat = nullptr;
    std::vector<Json> invitePosts;
    bool rotations = false; // the relay takes key rotations
    // While set, the relay holds the group's message pages here until a test answers them.
    bool holdPages = false;
    std::vector<std::pair<RecordedRequest, TestResponder>> heldPages;

    // A text of the other member, on the relay and synchronised.
    std::string receive(const std::string& text) {
        const std::string id = crypto.uuidV4();
        relay.stored.push_back(relayEntry(other, text, std::int64_t(relay.stored.size()) + 1, id));
        test::runTask(chat->syncActive());
        return id;
    }
    // Announces a list edited by hand. Edited messages would keep the revisions the engine gave
    // them, which say they show as before: they go out as messages made elsewhere, which the views
    // compare field by field.
    void announceHandEdits() {
        for (ChatMessage& message : chat->messages) {
            message.revision = 0;
        }
        Q_EMIT chat->changed(ChatController::kAllChanges);
    }

    void SetUp() override {
        openGroup();
        ASSERT_FALSE(HasFatalFailure());
        chat = controller.get();
        // The relay's invitation routes, ahead of the group's message routes.
        auto relayHandler = [this](const RecordedRequest& request, const TestResponder& responder) {
            const std::string path = request.target.toStdString();
            const std::string prefix = "/v1/groups/" + group.groupId;
            if (rotations && request.method == "GET" && path == prefix) {
                // The member listing a rotation reads first: this device listed as a member that
                // can receive the new key.
                Json listing = group.toJson();
                Member self = listedMembers.front();
                self.encryptionPublicKey = chat->encryptionIdentity->encryptionPublicKey;
                self.clientBuild = 7;
                self.protocolVersion = 2;
                self.privacyEpoch = 2;
                listing["members"] = Json::array({self.toJson()});
                responder.json(200, listing);
            } else if (rotations && path == prefix + "/rekey") {
                group.keyEpoch =
                    parseJson(request.body.toStdString()).at("expectedKeyEpoch").get<std::int64_t>() + 1;
                responder.json(200, Json{{"keyEpoch", group.keyEpoch}});
            } else if (path == prefix + "/invites") {
                invitePosts.push_back(parseJson(request.body.toStdString()));
                responder.json(200, Json{{"ok", true}});
            } else if (path.starts_with(prefix + "/invites/")) {
                responder.json(200, Json{{"revoked", true}});
            } else if (holdPages && path.starts_with(prefix + "/messages?")) {
                heldPages.emplace_back(request, responder);
            } else {
                answerAsRelay(request, responder);
            }
        };
        service.setHandler(relayHandler);
        voice.install();
        AppRootModel::setFactory([this] {
            AppRootParts parts;
            parts.controller = std::move(controller);
            parts.appearance = std::make_unique<AppAppearance>(keychain);
            parts.applicationState = std::make_unique<GuiApplicationStateSource>();
            parts.clock = clock;
            parts.timers = timers;
            return parts;
        });
        root = std::make_unique<AppRootModel>();
        showPage();
    }

    // A chat page on the open group, as the home page pushes it; `beforeShow` sees the window
    // before its first frame.
    void showPage(const std::function<void(QQuickView&)>& beforeShow = {}) {
        view = std::make_unique<QQuickView>();
        installOfflineNetworking(*view->engine());
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        auto* component = new QQmlComponent(view->engine(), view.get());
        const QUrl url(QStringLiteral("qrc:/ui-test/Chat.qml"));
        component->setData("import Lumaret.Ui\nChatPage {}\n", url);
        for (const auto& error : component->errors()) {
            ADD_FAILURE() << error.toString().toStdString();
        }
        QObject* object = component->createWithInitialProperties(
            {{QStringLiteral("root"), QVariant::fromValue(root.get())},
             {QStringLiteral("theme"), QVariant::fromValue(root->theme())}});
        ASSERT_NE(object, nullptr) << component->errorString().toStdString();
        view->setContent(url, component, object);
        page = qobject_cast<QQuickItem*>(object);
        view->resize(800, 1000);
        if (beforeShow) {
            beforeShow(*view);
        }
        view->show();
        ASSERT_TRUE(waitForView([this] { return view->isExposed(); }));
        Q_EMIT chat->changed(ChatController::kAllChanges);
    }

    void TearDown() override {
        view.reset();
        root.reset();
        AppRootModel::setFactory({});
        VoiceDevices::set({});
        drainEvents();
    }
};

} // namespace lumaret::test
