// The controller's display reload of an open group of 5,000 stored messages after one new message
// arrived (every other row's payload already opened), against the store's plain load of the same
// rows.

#include "engine/chat_controller.h"

#include "core/async/fake_timer_factory.h"
#include "services/messenger.h"

#include "support/memory_secure_store.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace lumaret {

// The benchmarks' view of the controller's private state.
struct ChatControllerProbe {
    static QCoro::Task<> loadMessages(ChatController& c, const Group& group) {
        return c._loadMessages(group);
    }
    static void holdGroupKey(ChatController& c, const Group& group) {
        c.groups.push_back(group);
        c._acceptedKeys.insert(acceptedKeyName(group.storageId(), group.keyEpoch));
    }
    // Forgets one opened payload, as if its row had just arrived.
    static bool forgetPayload(ChatController& c, const std::string& envelopeText) {
        return c._payloadCache.payloads.erase(envelopeText) == 1;
    }
    static std::size_t openedPayloads(const ChatController& c) { return c._payloadCache.payloads.size(); }
};

} // namespace lumaret

namespace {

using namespace lumaret;

constexpr int kStoredMessages = 5000;
constexpr int kPageSize = 100;

void ensureApplication() {
    static int argc = 1;
    static char name[] = "lumaret_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// A controller on an in-memory keychain and a temporary database, with one open group of epoch 1
// whose key and two members (the own device and one other) are stored, and 5,000 sealed texts of
// the other member stored in it.
struct OpenGroup {
    QTemporaryDir folder;
    std::shared_ptr<test::MemorySecureStore> keychain = std::make_shared<test::MemorySecureStore>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    Messenger messenger;
    CryptoService crypto;
    SecretBytes key = crypto.randomKey();
    Identity other = crypto.identity();
    Group group;
    std::unique_ptr<ChatController> controller;

    OpenGroup() {
        ensureApplication();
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
        controller = std::make_unique<ChatController>(std::move(options));
        controller->store->open();
        const auto own = std::make_shared<Identity>(crypto.identity());
        controller->identity = own;
        controller->displayName = "本机";

        group.groupId = crypto.uuidV4();
        group.server = "https://relay.example.com";
        group.name = "周末小组";
        group.ownerId = own->deviceId;
        group.keyEpoch = 1;
        group.protocolVersion = 2;
        group.privacyEpoch = 2;
        controller->store->saveGroup(group);
        test::runTask(controller->store->saveKey(group, key.clone()));
        Member self;
        self.deviceId = own->deviceId;
        self.publicKey = own->publicKey;
        self.displayName = controller->displayName;
        self.grantedKeyEpoch = group.keyEpoch;
        Member peer;
        peer.deviceId = other.deviceId;
        peer.publicKey = other.publicKey;
        peer.displayName = "临时·ABCDEF";
        peer.grantedKeyEpoch = group.keyEpoch;
        controller->store->saveMembers(group, {self, peer}, own->deviceId);
        ChatControllerProbe::holdGroupKey(*controller, group);
        controller->activeGroup = group;

        std::vector<Json> page;
        for (std::int64_t seq = 1; seq <= kStoredMessages;) {
            page.clear();
            for (int i = 0; i < kPageSize; ++i, ++seq) {
                const Envelope envelope =
                    crypto.encrypt(group.groupId, key.view(), other, 1, crypto.uuidV4(), "临时·ABCDEF",
                                   "第 " + std::to_string(seq) + " 条消息");
                Json entry = envelope.toJson();
                entry["seq"] = seq;
                entry["storedAt"] = 1767225600000 + seq;
                page.push_back(std::move(entry));
            }
            controller->store->ingestPage(group, page, seq - 1, {}, {});
        }
    }

    ~OpenGroup() {
        controller->dispose();
        controller.reset();
        QCoreApplication::processEvents();
    }
};

// The reload after one new message: every stored row but the newest has its payload opened from
// earlier reloads; the newest is opened, verified and decrypted, and the whole list is rebuilt.
// Forgetting the newest row's opened payload before each reload keeps the group at 5,000 rows,
// so the load compares with the plain store load of the same rows.
void reloadAfterOne(benchmark::State& state) {
    OpenGroup g;
    const std::vector<MessageRow> rows = g.controller->store->messages(g.group);
    if (rows.size() != kStoredMessages) {
        state.SkipWithError("wrong stored row count");
        return;
    }
    const std::string newest = rows.back().envelope;
    test::runTask(ChatControllerProbe::loadMessages(*g.controller, g.group), 60000);
    if (g.controller->messages.size() != kStoredMessages ||
        ChatControllerProbe::openedPayloads(*g.controller) != kStoredMessages) {
        state.SkipWithError("warm-up reload did not open every row");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!ChatControllerProbe::forgetPayload(*g.controller, newest)) {
            state.SkipWithError("newest row was not opened");
            break;
        }
        g.controller->messages.clear();
        state.ResumeTiming();
        test::runTask(ChatControllerProbe::loadMessages(*g.controller, g.group), 60000);
        if (g.controller->messages.size() != kStoredMessages ||
            g.controller->messages.back().text != "第 5000 条消息") {
            state.SkipWithError("reload lost rows");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kStoredMessages);
}
BENCHMARK(reloadAfterOne)->Name("engine/reload_after_one_5000")->Unit(benchmark::kMillisecond);

// The store's plain load of the same 5,000 rows in display order.
void loadMessages5000(benchmark::State& state) {
    OpenGroup g;
    for (auto _ : state) {
        auto rows = g.controller->store->messages(g.group);
        if (rows.size() != kStoredMessages) {
            state.SkipWithError("wrong row count");
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kStoredMessages);
}
BENCHMARK(loadMessages5000)->Name("store/load_messages_5000")->Unit(benchmark::kMillisecond);

} // namespace
