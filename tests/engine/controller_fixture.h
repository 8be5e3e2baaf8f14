#pragma once

// A chat controller on fakes: keychain in memory, database in a temporary folder, fake clock and
// timers, a scripted network-path channel and lifecycle, and a local HTTPS service that answers
// the policy, registration and health calls with policies signed by a test key.

#include "engine/chat_controller.h"
#include "engine/controller_probe.h"
#include "support/change_kinds_witness.h"
#include "support/display_witness.h"
#include "support/no_peer_session.h"

#include "core/async/fake_timer_factory.h"
#include "core/async/spawn.h"
#include "core/base64.h"
#include "core/temporary_id.h"
#include "services/messenger.h"

#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "support/service_fixtures.h"
#include "support/task_helpers.h"
#include "support/test_https_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

namespace test {

// The first message of a format error, or "" when `failure` is none.
inline std::string messageOf(std::exception_ptr failure) {
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
}

inline QByteArray fileBytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

// Signs participation policies as the relay does, with a key of the test's own.
struct PolicySigner {
    CryptoService crypto;
    Identity key = crypto.identity();

    Json sign(const Json& payload) const {
        const std::string text = b64(asBytes(compactJson(payload)));
        return Json{{"payload", text}, {"signature", crypto.sign(key, "lumaret-policy-v1\n" + text)}};
    }
    static Json payload(std::int64_t issuedAt, std::int64_t lifetimeMs, std::int64_t revision = 3,
                        std::int64_t minClientBuild = 7) {
        return Json{{"v", 1},
                    {"type", "policy"},
                    {"minClientBuild", minClientBuild},
                    {"protocolVersion", 2},
                    {"privacyEpoch", 2},
                    {"policyRevision", revision},
                    {"issuedAt", issuedAt},
                    {"expiresAt", issuedAt + lifetimeMs}};
    }
};

class ControllerFixture : public ::testing::Test {
protected:
    using Route = std::function<void(const RecordedRequest&, const TestResponder&)>;

    ControllerFixture() {
        messenger.setStreamHandler(
            SystemNetworkMonitor::kChannel,
            StreamHandler{[this](const ChannelValue&, const EventSink& s) { sink = s; },
                          [](const ChannelValue&) {}});
        service.setHandler([this](const RecordedRequest& request, const TestResponder& responder) {
            const std::string path = request.target.toStdString();
            if (auto route = routes.find(path); route != routes.end()) {
                route->second(request, responder);
                return;
            }
            responder.json(404, Json{{"error", {{"code", "not_found"}, {"message", "没有这个接口"}}}});
        });
        routes["/client-policy"] = [this](const RecordedRequest&, const TestResponder& r) {
            r.json(200, currentPolicy());
        };
        routes["/v1/devices"] = [this](const RecordedRequest&, const TestResponder& r) {
            r.json(200, Json{{"deviceId", "device"}});
        };
        routes["/v1/groups"] = [](const RecordedRequest&, const TestResponder& r) {
            r.json(200, Json{{"groups", Json::array()}});
        };
        routes["/health"] = [](const RecordedRequest&, const TestResponder& r) {
            r.json(200, Json{{"ok", true}, {"version", 1}});
        };
    }

    ~ControllerFixture() override {
        if (controller) {
            controller->dispose();
            controller.reset();
        }
        drainEvents();
    }

    // The policy the service hands out now: valid for 10 minutes from the fake wall clock.
    Json currentPolicy() const {
        return policyOverride ? *policyOverride : signer.sign(PolicySigner::payload(clock->wallMs(), 600000));
    }

    std::unique_ptr<ChatController>
    makeController(std::optional<DefaultConnection> defaults = DefaultConnection("", "")) {
        ChatControllerOptions options;
        options.clock = clock;
        options.timers = timers;
        options.random = [this]() { return randomValue; };
        options.secureStore = keychain;
        options.databaseDirectory = directory.path().toStdString();
        options.mediaFolder = directory.filePath("media").toStdString();
        options.networkMonitor = std::make_shared<SystemNetworkMonitor>(messenger);
        options.lifecycle = lifecycle;
        options.defaultConnection = std::move(defaults);
        options.policyKey = signer.key.publicKey;
        options.peerSessionFactory = peerSessionFactory;
        // Pinned to the local service: a client configured for any other address sends nothing.
        options.apiOptions = [this](const std::string&) {
            ApiClientOptions api;
            api.client = std::make_unique<HttpClient>(
                QUrl(QString::fromStdString(service.origin())),
                QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)}, trustingTestCa());
            return api;
        };
        auto made = std::make_unique<ChatController>(std::move(options));
        witnesses.push_back(std::make_unique<ChangeKindsWitness>(*made));
#ifdef LUMARET_WATCH_SHOWN_LIST
        displayWitnesses.push_back(std::make_unique<DisplayWitness>(
            *made, [secrets = keychain](const std::string& name) { return secrets->text(name); },
            [shown = made.get()] { return ChatControllerProbe::listBuilt(*shown); }));
#endif
        return made;
    }

    // Keychain entries of an installation that already talks to the local service.
    void seedInstallation() {
        keychain->setText(secure_names::kIdentitySeed, b64(CryptoService().randomBytes(32)));
        keychain->setText(secure_names::kConnectionSettings,
                          compactJson(Json{{"v", 1}, {"server", service.origin()}, {"code", ""}}));
    }

    // Forgets the database and keychain of an earlier row of a table.
    void resetInstallation() {
        QDir(directory.path()).removeRecursively();
        QDir().mkpath(directory.path());
        keychain = std::make_shared<test::MemorySecureStore>();
    }

    // Starts a controller on the seeded installation and waits for its first successful pass.
    void startConnected() {
        seedInstallation();
        controller = makeController();
        runTask(controller->initialize());
        ASSERT_FALSE(controller->notice.has_value()) << *controller->notice;
        ASSERT_TRUE(waitUntil([&] { return controller->online; }, 10000));
        drainEvents();
    }

    // After a test wrote the controller's fields itself (the witnesses hold the controller to
    // announcing only its own changes).
    void acceptDirectWrites() {
        for (const auto& witness : witnesses) {
            witness->acceptWrites();
        }
    }

    // Long runs of fake time would also run a health check every minute, whose 5 s limit a slow
    // machine could miss on fake time; tests about other timers switch them off.
    void quietHealthChecks() {
        ChatControllerProbe::stopHealthTimer(*controller);
    }

    int requestsTo(const std::string& path) const {
        int count = 0;
        for (const auto& request : service.requests()) {
            count += request.target.toStdString() == path ? 1 : 0;
        }
        return count;
    }

    // Fires the fake timers `ms` ahead, then lets the network and posted events run.
    void advance(std::int64_t ms) {
        timers->advance(ms);
        drainEvents();
    }

    // Moves fake time forward one second at a time so that replies and time limits interleave as
    // they would in real time.
    void advanceInSteps(std::int64_t ms, std::int64_t step = 1000) {
        for (std::int64_t done = 0; done < ms; done += step) {
            advance(std::min(step, ms - done));
        }
    }

    // Moves fake time a second at a time until `done` holds. Each step first lets the requests it
    // started finish, however long a loaded machine takes, so fake time never runs ahead of the
    // network (a reply still on its way would otherwise look like a retry that never came).
    bool advanceUntil(const std::function<bool()>& done, int maxSteps = 600) {
        for (int step = 0; step < maxSteps && !done(); ++step) {
            advance(1000);
            if (!waitUntil([&] { return ChatControllerProbe::networkIdle(*controller); }, 60000)) {
                return false;
            }
        }
        return done();
    }

    void hangRoute(const std::string& path) {
        routes[path] = [](const RecordedRequest&, const TestResponder&) {};
    }

    void sendPath(bool available) {
        ASSERT_TRUE(sink.has_value());
        sink->success(ChannelMap{{"available", available}});
        drainEvents();
    }

    QTemporaryDir directory;
    std::shared_ptr<test::MemorySecureStore> keychain = std::make_shared<test::MemorySecureStore>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentMSecsSinceEpoch());
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    std::uint32_t randomValue = 1234;
    Messenger messenger;
    std::optional<EventSink> sink;
    std::shared_ptr<AppLifecycle> lifecycle = std::make_shared<AppLifecycle>();
    PolicySigner signer;
    std::optional<Json> policyOverride;
    TestHttpsServer service;
    std::map<std::string, Route> routes;
    // Declared before the controller, so that they outlive it.
    std::vector<std::unique_ptr<ChangeKindsWitness>> witnesses;
    std::vector<std::unique_ptr<DisplayWitness>> displayWitnesses;
    std::unique_ptr<ChatController> controller;
    // No peer session unless a test sets its own factory.
    PeerSessionFactory peerSessionFactory = noPeerSessions();
};

} // namespace test
} // namespace lumaret
