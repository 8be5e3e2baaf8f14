#pragma once

// The stored group the controller and chat screen benchmarks load: 5,000 sealed texts of one
// member, some of them with reactions of both members, so that every benchmark comparing against
// the store's plain load reads the same rows.

#include "engine/chat_controller.h"

#include "bench_application.h"

#include "core/async/fake_timer_factory.h"
#include "core/base64.h"
#include "core/reaction_emoji.h"
#include "core/signed_policy.h"
#include "services/http_client.h"
#include "services/messenger.h"

#include "engine/controller_probe.h"
#include "support/memory_secure_store.h"
#include "support/no_peer_session.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaret {

namespace bench {

constexpr int kStoredMessages = 5000;
constexpr int kPageSize = 100;
// The server of a group no benchmark talks to.
inline constexpr const char* kExampleServer = "https://relay.example.com";

// A participation policy signed by a key of its own, valid for ten minutes from `now`.
inline SignedPolicy selfSignedPolicy(CryptoService& crypto, std::int64_t now) {
    const Identity signer = crypto.identity();
    const std::string payload = b64(asBytes(compactJson(Json{{"v", 1},
                                                             {"type", "policy"},
                                                             {"minClientBuild", 7},
                                                             {"protocolVersion", 2},
                                                             {"privacyEpoch", 2},
                                                             {"policyRevision", 1},
                                                             {"issuedAt", now},
                                                             {"expiresAt", now + 600000}})));
    const Json wire{{"payload", payload},
                    {"signature", crypto.sign(signer, std::string(SignedPolicy::kLabel) + "\n" + payload)}};
    return SignedPolicy::verify(wire, crypto, signer.publicKey);
}

// A controller on an in-memory keychain and a temporary database, with one open group of epoch 1
// whose key and two members (the own device and one other) are stored, and `stored` sealed texts
// of the other member stored in it. Every tenth text (the fifth, fifteenth, …) has a 👍 of the
// other member right after it, and of those every other one a 👍 of the own device too, the rest
// a ❤️ of the own device: counts of one and two, the own reaction among them or not. The group is
// on `server`: a group's server is part of its storage name, so a group synced from a loopback
// relay is made on that relay's origin.
struct OpenGroup {
    QTemporaryDir folder;
    std::shared_ptr<test::MemorySecureStore> keychain = std::make_shared<test::MemorySecureStore>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentMSecsSinceEpoch());
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    Messenger messenger;
    CryptoService crypto;
    SecretBytes key = crypto.randomKey();
    Identity other = crypto.identity();
    Group group;
    std::shared_ptr<const Identity> identity;   // the own device's
    std::unique_ptr<ChatController> controller; // may be handed on; the new owner disposes it
    int storedRows = 0;
    int storedTexts = 0;
    std::string server;

    explicit OpenGroup(int stored = kStoredMessages, std::string groupServer = kExampleServer)
        : server(std::move(groupServer)) {
        ensureApplication();
        controller = makeController();
        controller->store->open();
        const auto own = std::make_shared<Identity>(crypto.identity());
        controller->identity = own;
        controller->displayName = "本机";
        identity = own;
        group = addGroup(*controller, stored, key, &storedRows);
        storedTexts = stored;
        controller->activeGroup = group;
    }

    // A controller on this fixture's keychain, folder and fake time; not yet opened.
    std::unique_ptr<ChatController> makeController() {
        ChatControllerOptions options;
        options.clock = clock;
        options.timers = timers;
        options.random = []() { return 1234u; };
        options.secureStore = keychain;
        options.databaseDirectory = folder.path().toStdString();
        options.mediaFolder = folder.filePath("media").toStdString();
        options.networkMonitor = std::make_shared<SystemNetworkMonitor>(messenger);
        options.lifecycle = std::make_shared<AppLifecycle>();
        options.defaultConnection = DefaultConnection("", "");
        options.peerSessionFactory = test::noPeerSessions();
        return std::make_unique<ChatController>(std::move(options));
    }

    // A new controller on the same stores in place of the current one (which the caller has
    // disposed of), with the group open again and nothing opened.
    void reopen() {
        controller = makeController();
        controller->store->open();
        controller->identity = identity;
        controller->displayName = "本机";
        ChatControllerProbe::holdGroupKey(*controller, group);
        controller->activeGroup = group;
    }

    // One more group of `c` (this fixture's controller, wherever it now lives): epoch 1 under
    // `groupKey`, the same two members and `stored` texts of the other member with reactions as
    // described above; `rows` gets its row count.
    Group addGroup(ChatController& c, int stored, const SecretBytes& groupKey, int* rows = nullptr) {
        const std::shared_ptr<const Identity> own = c.identity;
        Group made;
        made.groupId = crypto.uuidV4();
        made.server = server;
        made.name = "周末小组";
        made.ownerId = own->deviceId;
        made.keyEpoch = 1;
        made.protocolVersion = 2;
        made.privacyEpoch = 2;
        c.store->saveGroup(made);
        test::runTask(c.store->saveKey(made, groupKey.clone()));
        Member self;
        self.deviceId = own->deviceId;
        self.publicKey = own->publicKey;
        self.displayName = c.displayName;
        self.grantedKeyEpoch = made.keyEpoch;
        Member peer;
        peer.deviceId = other.deviceId;
        peer.publicKey = other.publicKey;
        peer.displayName = "临时·ABCDEF";
        peer.grantedKeyEpoch = made.keyEpoch;
        c.store->saveMembers(made, {self, peer}, own->deviceId);
        ChatControllerProbe::holdGroupKey(c, made);

        std::vector<Json> page;
        std::int64_t seq = 0;
        const auto add = [&](const Envelope& envelope) {
            Json entry = envelope.toJson();
            entry["seq"] = ++seq;
            entry["storedAt"] = 1767225600000 + seq;
            page.push_back(std::move(entry));
            if (page.size() == kPageSize) {
                c.store->ingestPage(made, page, seq, {}, {});
                page.clear();
            }
        };
        for (int n = 1; n <= stored; ++n) {
            const std::string messageId = crypto.uuidV4();
            add(sealText(made, groupKey, n, messageId));
            if (n % 10 == 5) {
                add(sealReaction(made, groupKey, other, messageId, "👍"));
                add(sealReaction(made, groupKey, *own, messageId, n % 20 == 5 ? "👍" : "❤️"));
            }
        }
        if (!page.empty()) {
            c.store->ingestPage(made, page, seq, {}, {});
        }
        if (rows != nullptr) {
            *rows = static_cast<int>(seq);
        }
        return made;
    }

    // The other member's sealed text number `n`.
    Envelope text(std::int64_t n, const std::string& messageId) const {
        return sealText(group, key, n, messageId);
    }

    Envelope sealText(const Group& in, const SecretBytes& groupKey, std::int64_t n,
                      const std::string& messageId) const {
        return crypto.encrypt(in.groupId, groupKey.view(), other, 1, messageId, "临时·ABCDEF",
                              "第 " + std::to_string(n) + " 条消息");
    }

    // `sender`'s first reaction to `targetMessageId`.
    Envelope sealReaction(const Group& in, const SecretBytes& groupKey, const Identity& sender,
                          const std::string& targetMessageId, std::string_view emoji) const {
        Json payload{{"type", "reaction"}, {"targetMessageId", targetMessageId}};
        const Json fields = ReactionEmoji::payloadFields(emoji); // items() only views its object
        for (const auto& [name, value] : fields.items()) {
            payload[name] = value;
        }
        payload["counter"] = 1;
        payload["createdAt"] = 1767225600000;
        return crypto.encryptPayload(in.groupId, groupKey.view(), sender, 1, crypto.uuidV4(), payload);
    }

    // 100 relay entries of sealed texts of the other member, sequence numbers from `firstSeq`.
    std::vector<Json> relayPage(std::int64_t firstSeq) const {
        std::vector<Json> page;
        for (std::int64_t seq = firstSeq; seq < firstSeq + kPageSize; ++seq) {
            Json entry = text(seq, crypto.uuidV4()).toJson();
            entry["seq"] = seq;
            entry["storedAt"] = 1767225600000 + seq;
            page.push_back(std::move(entry));
        }
        return page;
    }

    // Makes `c` (this group's controller, wherever it now lives) take part under a policy signed by a key of
    // its own, with a client whose only road is loopback's discard port: whatever it is asked fails there.
    void takePart(ChatController& c) {
        c.server = group.server;
        ChatControllerProbe::acceptPolicy(c, selfSignedPolicy(crypto, clock->wallMs()));
        ApiClientOptions api;
        api.client = std::make_unique<HttpClient>(
            QUrl("https://127.0.0.1:9"), QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)});
        c.api = std::make_shared<ApiClient>(group.server, c.identity, crypto, std::move(api));
    }

    ~OpenGroup() {
        if (controller) {
            controller->dispose();
            controller.reset();
        }
        QCoreApplication::processEvents();
    }
};

} // namespace bench
} // namespace lumaret
