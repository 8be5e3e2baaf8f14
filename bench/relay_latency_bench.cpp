// The time from `send` on one controller to the message appearing in another controller's
// `messages`, over a running development relay (no peer mesh: the receiver pulls with syncActive
// as fast as its replies come). Needs LUMARET_DEV_RELAY_RUNTIME naming the relay's runtime file
// (tools/dev-relay/README.md); without it the benchmark reports an error and measures nothing.

#include "engine/chat_controller.h"

#include "bench_application.h"

#include "core/async/fake_timer_factory.h"
#include "core/base64.h"
#include "services/messenger.h"

#include "e2e/controller_on_relay.h"
#include "e2e/installation_parts.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lumaret;
using namespace lumaret::test;

constexpr int kSends = 40;

using bench::ensureApplication;

// Runs the event loop until `done` holds or `limitMs` of real time passed.
bool processUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// One installation on the relay with its own keychain and database folder.
struct Device : InstallationParts {
    explicit Device(const RelayRuntime& relay) {
        configureFor(relay);
        controller = std::make_unique<ChatController>(controllerOptions(relay));
        runTask(controller->initialize(), 15000);
    }

    bool open(const Group& group) {
        runTask(controller->openGroup(group), 15000);
        return processUntil([&] { return controller->runningTasks() == 0; }, 15000);
    }
};

void sendToDisplay(benchmark::State& state) {
    ensureApplication();
    std::optional<RelayRuntime> relay;
    try {
        relay = relayRuntime();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    if (!relay) {
        state.SkipWithError("LUMARET_DEV_RELAY_RUNTIME is not set");
        return;
    }
    Device a(*relay);
    Device b(*relay);
    if (!processUntil([&] { return a.controller->online && b.controller->online; }, 15000)) {
        state.SkipWithError("the controllers did not go online");
        return;
    }
    const Group created = runTask(a.controller->createGroup("延迟"), 15000);
    const Invite invite = runTask(a.controller->createInvite(created), 15000);
    const Group joined =
        runTask(b.controller->join(b.controller->parseInvite(invite.encodeCompact())), 15000);
    if (!a.open(created) || !b.open(joined)) {
        state.SkipWithError("opening the group did not settle");
        return;
    }

    const auto shown = [&](const std::string& text) {
        const std::vector<ChatMessage>& list = b.controller->messages;
        return std::any_of(list.begin(), list.end(), [&](const ChatMessage& m) { return m.text == text; });
    };
    std::vector<double> samples;
    std::vector<double> queued; // until send returns: sealed, stored locally and shown as pending
    int number = 0;
    for (auto _ : state) {
        const std::string text = "延迟测量 " + std::to_string(++number);
        const auto start = std::chrono::steady_clock::now();
        runTask(a.controller->send(text), 15000);
        queued.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        while (!shown(text)) {
            runTask(b.controller->syncActive(), 15000);
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
                state.SkipWithError("the message did not arrive within 30 s");
                return;
            }
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        samples.push_back(elapsed.count());
        state.SetIterationTime(elapsed.count());
        // The sender's flush ends before the next send, so each sample starts from quiet.
        processUntil([&] { return a.controller->store->outbox(created).empty(); }, 15000);
    }
    std::sort(samples.begin(), samples.end());
    std::sort(queued.begin(), queued.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2] * 1000;
        state.counters["p90_ms"] = samples[samples.size() * 9 / 10] * 1000;
        state.counters["queued_median_ms"] = queued[queued.size() / 2] * 1000;
    }
}
BENCHMARK(sendToDisplay)
    ->Name("relay/send_to_display")
    ->Iterations(kSends)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
