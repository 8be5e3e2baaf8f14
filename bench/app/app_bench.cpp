// The desktop program against a minimal Qt Quick program (one window, one text), both started as
// processes the same way: same display, platform plugin and renderer, same environment, and the
// same probe library preloaded into both (bench_probe.cpp), which reports the first swapped frame
// and the resident memory and clicks through the screens. bench/app/run.sh provides what the
// program needs around it: an X display (xvfb-run), a private unlocked keyring and the development
// relay on loopback. Before the benchmarks run, a controller in this process makes the profile
// the program starts with: an installation configured for that relay holding one group with
// 5,000 texts (every tenth with a reaction), sent to the relay and synchronised into the store.
//
// Counters (memory in MiB of VmRSS, times in ms from starting the process):
//   app/start_to_first_frame  minimal_ms, first_frame_ms, ratio (goal ≤ 1.5), home_ms: the frame
//                             that shows the group list (medians over the iterations)
//   app/memory                minimal_MiB; home_MiB and home_ratio (goal ≤ 1.5); chat_MiB and
//                             chat_ratio with the 5,000-message chat open (goal ≤ 2); chat_50_MiB
//                             with it open again after 50 open/close cycles and growth_MiB against
//                             the first open (goal ≤ 5); home_after_MiB back home after them

#include "engine/chat_controller.h"

#include "core/async/qt_timer_factory.h"
#include "core/json.h"
#include "core/reaction_emoji.h"
#include "services/http_client.h"
#include "services/keychain_secure_store.h"

#include "support/run_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QProcessEnvironment>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <time.h>
#include <vector>

namespace {

using namespace lumaret;

constexpr int kMessages = 5000;
constexpr int kCycles = 50;
constexpr int kReplyLimitMs = 120000;
// How long a screen stays up before its memory is read: images decoded, caches filled.
constexpr int kSettleMs = 1500;

const QByteArray kGroupTile = "group-tile-0";
const QByteArray kMessageCard = "message-card-*";

qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Memory {
    double rssMiB = 0;
    double anonMiB = 0;
    double fileMiB = 0;
    double heapMiB = 0;
};

// One program started with the probe; commands go to its standard input, replies come back on
// its standard output.
class Launch {
public:
    Launch(const QString& program, const QStringList& arguments, const QString& name) : _name(name) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(LUMARET_BENCH_PROBE) +
                                                             (preload.isEmpty() ? QString() : ' ' + preload));
        _process.setProcessEnvironment(environment);
        const QString errors = qEnvironmentVariable("LUMARET_BENCH_OUTPUT");
        _process.setStandardErrorFile(
            errors.isEmpty() ? QProcess::nullDevice() : errors + '/' + name + ".stderr", QIODevice::Append);
        _startNs = monotonicNs();
        _process.start(program, arguments);
        if (!_process.waitForStarted(kReplyLimitMs)) {
            throw std::runtime_error("could not start " + program.toStdString());
        }
        const QList<QByteArray> frame = expect("frame");
        firstFrameMs = msSinceStart(frame.value(1).toLongLong());
        windowSize = frame.value(2) + 'x' + frame.value(3);
    }

    ~Launch() {
        if (_process.state() != QProcess::NotRunning) {
            send("quit");
            if (!_process.waitForFinished(30000)) {
                _process.kill();
                _process.waitForFinished(30000);
            }
        }
    }

    // Waits until an item named `name` has been shown; the time since the start.
    double wait(const QByteArray& name) {
        send("wait " + name);
        return msSinceStart(expect("shown").value(2).toLongLong());
    }

    void gone(const QByteArray& name) {
        send("gone " + name);
        expect("gone");
    }

    void click(const QByteArray& name) {
        send("click " + name);
        expect("clicked");
    }

    // The resident memory once the screen has settled. With LUMARET_BENCH_OUTPUT set, the
    // process's memory map (/proc/PID/smaps) is kept there too, as NAME-LABEL.smaps.
    Memory memory(const QString& label) {
        send("memory " + QByteArray::number(kSettleMs));
        const QList<QByteArray> fields = expect("memory");
        const QString output = qEnvironmentVariable("LUMARET_BENCH_OUTPUT");
        if (!output.isEmpty()) {
            QFile map(QStringLiteral("/proc/%1/smaps").arg(_process.processId()));
            QFile copy(output + '/' + _name + '-' + label + ".smaps");
            if (map.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly)) {
                copy.write(map.readAll());
            }
        }
        const auto mib = [&](int i) { return fields.value(i).toDouble() / 1024.0; };
        return {mib(1), mib(2), mib(3), mib(5)};
    }

    double firstFrameMs = 0;
    QByteArray windowSize;

private:
    double msSinceStart(qint64 ns) const { return static_cast<double>(ns - _startNs) / 1e6; }

    void send(const QByteArray& command) {
        _process.write(command + '\n');
        _process.waitForBytesWritten(kReplyLimitMs);
    }

    // The next reply line, which must begin with `verb`.
    QList<QByteArray> expect(const QByteArray& verb) {
        while (!_process.canReadLine()) {
            if (_process.state() == QProcess::NotRunning || !_process.waitForReadyRead(kReplyLimitMs)) {
                throw std::runtime_error("no '" + verb.toStdString() + "' from " +
                                         _process.program().toStdString());
            }
        }
        const QList<QByteArray> fields = _process.readLine().trimmed().split(' ');
        if (fields.value(0) == "timeout") {
            throw std::runtime_error("no " + fields.value(1).toStdString() + " shown; the window shows " +
                                     fields.value(2).toStdString());
        }
        if (fields.value(0) != verb) {
            throw std::runtime_error("expected '" + verb.toStdString() + "', got '" +
                                     fields.join(' ').toStdString() + "'");
        }
        return fields;
    }

    QString _name;
    QProcess _process;
    qint64 _startNs = 0;
};

std::unique_ptr<Launch> minimalProgram(const QByteArray& size) {
    auto launch = std::make_unique<Launch>(QStringLiteral(LUMARET_MINIMAL_QUICK),
                                           QStringList{QString::fromLatin1(size)}, QStringLiteral("minimal"));
    launch->wait("minimal-text");
    return launch;
}

// --- the profile -------------------------------------------------------------------------------

struct Relay {
    std::string baseUrl;
    std::string accessCode;
};

Relay relayFromEnvironment() {
    QFile file(qEnvironmentVariable("LUMARET_DEV_RELAY_RUNTIME"));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("no relay runtime file in LUMARET_DEV_RELAY_RUNTIME (run bench/app/run.sh)");
    }
    const Json runtime = parseJson(file.readAll().toStdString());
    return {runtime.at("baseUrl").get<std::string>(), runtime.value("accessCode", std::string())};
}

QCoro::Task<> postAll(std::shared_ptr<ApiClient> api, std::string groupId, std::vector<Envelope> envelopes) {
    for (const Envelope& envelope : envelopes) {
        co_await api->request("POST", "/v1/groups/" + groupId + "/messages", envelope.toJson());
    }
}

QCoro::Task<> makeProfile(ChatController& c, Relay relay) {
    co_await c.initialize();
    co_await c.configure(relay.baseUrl, relay.accessCode);
    const Group group = co_await c.createGroup("基准小组");
    const std::optional<SecretBytes> key = co_await c.store->groupKey(group);
    if (!key || !c.api) {
        throw std::runtime_error("the new group has no key or no service client");
    }
    // Sealed as the program seals them, sent in a few streams at once.
    constexpr int kStreams = 8;
    std::vector<std::vector<Envelope>> streams(kStreams);
    for (int n = 1; n <= kMessages; ++n) {
        const std::string messageId = c.crypto.uuidV4();
        std::vector<Envelope>& stream = streams[n % kStreams];
        stream.push_back(c.crypto.encrypt(group.groupId, key->view(), *c.identity, group.keyEpoch, messageId,
                                          c.displayName, "第 " + std::to_string(n) + " 条消息"));
        if (n % 10 == 5) {
            Json payload{{"type", "reaction"}, {"targetMessageId", messageId}};
            const Json fields =
                ReactionEmoji::payloadFields(n % 20 == 5 ? "👍" : "❤️"); // items() only views it
            for (const auto& [field, value] : fields.items()) {
                payload[field] = value;
            }
            payload["counter"] = 1;
            payload["createdAt"] = QDateTime::currentMSecsSinceEpoch();
            stream.push_back(c.crypto.encryptPayload(group.groupId, key->view(), *c.identity, group.keyEpoch,
                                                     c.crypto.uuidV4(), payload));
        }
    }
    std::vector<QCoro::Task<>> posting;
    for (auto& stream : streams) {
        posting.push_back(postAll(c.api, group.groupId, std::move(stream)));
    }
    for (auto& task : posting) {
        co_await task;
    }
    co_await c.openGroup(group);
}

void buildProfile() {
    auto store = std::make_shared<KeychainSecureStore>();
    ChatControllerOptions options;
    options.secureStore = store;
    options.lifecycle = std::make_shared<AppLifecycle>();
    options.clock = std::make_shared<SystemClock>();
    options.timers = std::make_shared<QtTimerFactory>();
    // This process has no host channels (proxy, network path): straight to the relay.
    const Relay relay = relayFromEnvironment();
    options.apiOptions = [relay](const std::string&) {
        ApiClientOptions api;
        api.client =
            std::make_unique<HttpClient>(QUrl(QString::fromStdString(relay.baseUrl)),
                                         QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)});
        return api;
    };
    ChatController controller(std::move(options));
    test::runTask(makeProfile(controller, relay), 600000);
    // The opening synchronises the relay's pages into the store in the background.
    QDeadlineTimer limit(600000);
    while (controller.messages.size() < kMessages && !limit.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const bool synced = controller.messages.size() == kMessages;
    test::runTask(controller.closeGroup(), 60000);
    controller.dispose();
    if (!synced) {
        throw std::runtime_error("the profile's chat did not reach 5,000 messages");
    }
}

// --- the benchmarks ------------------------------------------------------------------------------

QByteArray programWindowSize;

void BM_StartToFirstFrame(benchmark::State& state) {
    std::vector<double> minimal;
    std::vector<double> program;
    std::vector<double> home;
    try {
        for (auto _ : state) {
            {
                Launch real(QStringLiteral(LUMARET_PROGRAM), {}, QStringLiteral("lumaret"));
                home.push_back(real.wait(kGroupTile));
                program.push_back(real.firstFrameMs);
                programWindowSize = real.windowSize;
            }
            minimal.push_back(minimalProgram(programWindowSize)->firstFrameMs);
            state.SetIterationTime(program.back() / 1000.0);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.counters["minimal_ms"] = median(minimal);
    state.counters["first_frame_ms"] = median(program);
    state.counters["home_ms"] = median(home);
    state.counters["ratio"] = median(program) / median(minimal);
    state.counters["home_ratio"] = median(home) / median(minimal);
}
BENCHMARK(BM_StartToFirstFrame)
    ->Name("app/start_to_first_frame")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

void BM_Memory(benchmark::State& state) {
    try {
        for (auto _ : state) {
            Launch real(QStringLiteral(LUMARET_PROGRAM), {}, QStringLiteral("lumaret"));
            real.wait(kGroupTile);
            const Memory home = real.memory(QStringLiteral("home"));
            const auto open = [&] {
                real.click(kGroupTile);
                real.wait(kMessageCard);
                real.gone("home-list");
            };
            const auto close = [&] {
                real.click("chat-back");
                real.wait(kGroupTile);
                real.gone("chat-page");
            };
            open();
            const Memory chat = real.memory(QStringLiteral("chat"));
            for (int i = 0; i < kCycles; ++i) {
                close();
                open();
            }
            const Memory chatAgain = real.memory(QStringLiteral("chat-50"));
            close();
            const Memory homeAgain = real.memory(QStringLiteral("home-after"));
            const QByteArray size = real.windowSize;

            const Memory minimal = minimalProgram(size)->memory(QStringLiteral("window"));

            state.counters["minimal_MiB"] = minimal.rssMiB;
            state.counters["home_MiB"] = home.rssMiB;
            state.counters["home_ratio"] = home.rssMiB / minimal.rssMiB;
            state.counters["chat_MiB"] = chat.rssMiB;
            state.counters["chat_ratio"] = chat.rssMiB / minimal.rssMiB;
            state.counters["chat_50_MiB"] = chatAgain.rssMiB;
            state.counters["growth_MiB"] = chatAgain.rssMiB - chat.rssMiB;
            state.counters["home_after_MiB"] = homeAgain.rssMiB;
            // Where it goes: anonymous pages, mapped files, what malloc holds in use.
            state.counters["minimal_anon_MiB"] = minimal.anonMiB;
            state.counters["minimal_file_MiB"] = minimal.fileMiB;
            state.counters["minimal_heap_MiB"] = minimal.heapMiB;
            state.counters["home_anon_MiB"] = home.anonMiB;
            state.counters["home_file_MiB"] = home.fileMiB;
            state.counters["home_heap_MiB"] = home.heapMiB;
            state.counters["chat_anon_MiB"] = chat.anonMiB;
            state.counters["chat_heap_MiB"] = chat.heapMiB;
            state.counters["chat_50_heap_MiB"] = chatAgain.heapMiB;
            state.counters["home_after_heap_MiB"] = homeAgain.heapMiB;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_Memory)->Name("app/memory")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    // The program's name decides the data folder the profile goes into.
    QCoreApplication::setApplicationName(QStringLiteral("lumaret"));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    try {
        buildProfile();
    } catch (const std::exception& error) {
        fprintf(stderr, "lumaret_app_bench: the profile could not be made: %s\n", error.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
