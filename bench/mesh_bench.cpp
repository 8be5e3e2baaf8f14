// The peer mesh over real webrtcbin on loopback: an envelope round trip between two
// authenticated sessions against a raw data-channel echo, the set-up time of a mesh, and the time
// from a send on one chat controller to the text in another's messages through the mesh.

#include "bench_application.h"
#include "core/async/spawn.h"
#include "e2e/mesh_installation.h"
#include "mesh/fake_signal_relay.h"
#include "mesh/gst_webrtc_peer_connection.h"
#include "mesh/mesh_fixtures.h"
#include "mesh/rtc_session.h"
#include "services/api_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using lumaret::bench::ensureApplication;

using namespace lumaret;
using namespace lumaret::test;

// Pumps the Qt event loop in waits of at most 20 ms until `done` holds. Returns false if the
// deadline passes first. The predicate is checked before the deadline, so a condition that already
// holds returns true at once.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Drives a coroutine to its end from synchronous code. It spawns a wrapper task and spins the
// event loop until the wrapper sets `done`. A void task records `true` so the optional can still
// mark completion. An exception from the task is captured and rethrown to the caller here.
template <class T> T await(QCoro::Task<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr error;
    bool done = false;
    // The wrapper writes through pointers to this frame's locals. The spin below keeps the frame
    // alive while the wrapper runs.
    spawn([](QCoro::Task<T> t, auto* out, std::exception_ptr* error, bool* done) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                out->emplace(true);
            } else {
                out->emplace(co_await t);
            }
        } catch (...) {
            *error = std::current_exception();
        }
        *done = true;
    }(std::move(task), &out, &error, &done));
    spinUntil([&] { return done; });
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*out);
    }
}

// Every peer connection in this file uses this option, so the mesh runs over loopback only.
GstWebRtcOptions loopback() {
    GstWebRtcOptions options;
    options.loopbackOnly = true;
    return options;
}

// Wraps the call in its own task so that it can be spawned from the synchronous candidate
// callbacks.
QCoro::Task<> addCandidate(std::shared_ptr<RtcPeerConnection> to, RtcIceCandidate candidate) {
    co_await to->addIceCandidate(std::move(candidate));
}

// A task that has already finished, for callbacks that must return a Task but have nothing to do.
QCoro::Task<> done() {
    co_return;
}

// ICE configuration with no servers and no relay, handed to each session through iceConfiguration.
QCoro::Task<Json> noIceServers() {
    co_return Json{{"iceServers", Json::array()}, {"relayConfigured", false}};
}

// Sessions of one group on the loopback relay and real webrtcbin.
struct Mesh {
    // onEnvelope is a hook the benchmark sets after construction. The session's callback forwards
    // to it only while it is set.
    struct Node {
        std::shared_ptr<Identity> identity;
        std::shared_ptr<RtcSession> session;
        std::function<void(const Envelope&)> onEnvelope;
    };

    CryptoService crypto;
    TicketIssuer issuer;
    FakeSignalRelay relay;
    Group group = meshGroup("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // Maps each node's device id to its public key. All entries are filled before any session
    // exists, so every session's memberIds and publicKeyOf see the whole group.
    std::map<std::string, std::string> keys;
    std::vector<std::unique_ptr<Node>> nodes;

    // Works in two passes: all identities and keys first, then one session per node. The callbacks
    // capture `this` and raw Node pointers. The Node pointers stay valid because nodes are held by
    // unique_ptr. The `this` captures depend on the Mesh staying at its address.
    explicit Mesh(int size) {
        for (int i = 0; i < size; ++i) {
            auto node = std::make_unique<Node>();
            node->identity = std::make_shared<Identity>(crypto.identity(crypto.randomBytes(32)));
            keys[node->identity->deviceId] = node->identity->publicKey;
            nodes.push_back(std::move(node));
        }
        for (auto& node : nodes) {
            Node* raw = node.get();
            auto api = std::make_shared<ApiClient>(group.server, raw->identity, crypto);
            RtcSessionCallbacks cb;
            cb.mayParticipate = [] { return true; };
            cb.fetchTicket = [this, raw]() { return ticket(raw->identity); };
            cb.memberIds = [this] {
                std::set<std::string> ids;
                for (const auto& [id, key] : keys) {
                    (void)key;
                    ids.insert(id);
                }
                return ids;
            };
            cb.publicKeyOf = [this](const std::string& id) -> std::optional<std::string> {
                const auto it = keys.find(id);
                return it == keys.end() ? std::nullopt : std::optional<std::string>(it->second);
            };
            cb.onReport = [](const ConnectionReport&) {};
            cb.onConnectionLost = [] {};
            // Sync requests and member reloads are answered with an already finished task, so only
            // envelope delivery does any work.
            cb.onSyncRequested = [] { return done(); };
            cb.onEnvelope = [raw](Envelope envelope) {
                if (raw->onEnvelope) {
                    raw->onEnvelope(envelope);
                }
                return done();
            };
            cb.reloadMembers = [] { return done(); };
            cb.onPeerPolicy = [](const ClientPolicy&) {};
            RtcSessionOptions options;
            options.peerConnectionFactory = GstWebRtcPeerConnection::factory(loopback());
            // Signaling for each device goes through the in-process FakeSignalRelay.
            options.openSocket = relay.opener(raw->identity->deviceId);
            options.iceConfiguration = [] { return noIceServers(); };
            options.policyKey = issuer.policyKey();
            raw->session = RtcSession::create(api, group, std::move(cb), std::move(options));
        }
    }

    // The issuer signs a ticket valid from 1000 ms before now until 600000 ms (ten minutes) after
    // it.
    QCoro::Task<ParticipationTicket> ticket(std::shared_ptr<Identity> identity) {
        const std::int64_t now = crypto.nowMs();
        co_return issuer.ticket(
            *identity, TicketTerms{group.groupId, group.keyEpoch, 3, 7, 7, now - 1000, now + 600000}, now);
    }

    // The mesh counts as formed when every node sees all other nodes as peers and has
    // authenticated each one. With 8 nodes, each session needs 7 authenticated peer ids.
    bool formed() const {
        return std::all_of(nodes.begin(), nodes.end(), [&](const auto& node) {
            const auto ids = node->session->peerIds();
            return ids.size() + 1 == nodes.size() && std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
                       return node->session->peerAuthenticated(id);
                   });
        });
    }

    // Sessions start one after another, each awaited, and then the mesh gets up to 120 s to form.
    bool start() {
        for (auto& node : nodes) {
            await(node->session->start());
        }
        return spinUntil([&] { return formed(); }, 120000);
    }

    // Stops each session and waits up to 10 s for it. A stop that runs late is not reported.
    ~Mesh() {
        for (auto& node : nodes) {
            Shared<void> stopped = node->session->stop();
            spinUntil([&] { return stopped.isDone(); }, 10000);
        }
    }
};

// One iteration is a full round trip. A broadcasts its envelope, B answers any envelope with its
// own, and A's hook sets `back`. Both envelopes are sealed before the loop, so encryption is not
// timed.
void meshEnvelopeRoundtrip(benchmark::State& state) {
    ensureApplication();
    Mesh mesh(2);
    if (!mesh.start()) {
        state.SkipWithError("the mesh did not form");
        return;
    }
    auto& a = *mesh.nodes[0];
    auto& b = *mesh.nodes[1];
    const Bytes key(32, 3);
    const Envelope fromA = mesh.crypto.encrypt(mesh.group.groupId, key, *a.identity, mesh.group.keyEpoch,
                                               mesh.crypto.uuidV4(), "甲", std::string(200, 'x'));
    const Envelope fromB = mesh.crypto.encrypt(mesh.group.groupId, key, *b.identity, mesh.group.keyEpoch,
                                               mesh.crypto.uuidV4(), "乙", std::string(200, 'y'));
    bool back = false;
    b.onEnvelope = [&](const Envelope&) { spawn(b.session->broadcast(fromB)); };
    a.onEnvelope = [&](const Envelope&) { back = true; };
    for (auto _ : state) {
        // `back` is reset before each send, so a late reply from an earlier iteration can only end
        // the wait early by one round.
        back = false;
        spawn(a.session->broadcast(fromA));
        if (!spinUntil([&] { return back; }, 10000)) {
            state.SkipWithError("an envelope got lost");
            break;
        }
    }
    // Items processed equal iterations, so the reported rate is round trips per second.
    state.SetItemsProcessed(state.iterations());
}

// The peer message of an envelope like the ones the mesh benchmark sends.
std::string peerMessageText() {
    // Builds the same message shape the mesh sends: a "message" type wrapping an envelope with a
    // 200-character body. The raw baseline therefore moves comparable bytes.
    CryptoService crypto;
    const Identity sender = crypto.identity(crypto.randomBytes(32));
    const Envelope envelope = crypto.encrypt("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", Bytes(32, 3), sender, 4,
                                             crypto.uuidV4(), "甲", std::string(200, 'x'));
    return compactJson(Json{{"type", "message"}, {"envelope", envelope.toJson()}});
}

// The baseline uses two bare peer connections with no session or authentication. Candidates are
// exchanged directly through the callbacks, and the answerer echoes every message back on the
// channel it received.
void baselineDatachannelRoundtrip(benchmark::State& state) {
    ensureApplication();
    auto offerer = await(GstWebRtcPeerConnection::create(Json{{"iceServers", Json::array()}}, loopback()));
    auto answerer = await(GstWebRtcPeerConnection::create(Json{{"iceServers", Json::array()}}, loopback()));
    offerer->onIceCandidate = [&](RtcIceCandidate c) { spawn(addCandidate(answerer, c)); };
    answerer->onIceCandidate = [&](RtcIceCandidate c) { spawn(addCandidate(offerer, c)); };
    std::shared_ptr<RtcDataChannel> far;
    answerer->onDataChannel = [&](std::shared_ptr<RtcDataChannel> channel) {
        far = channel;
        channel->onMessage = [&far](RtcDataMessage message) { spawn(far->send(message.data)); };
    };
    // The channel is created before the offer so that the offer's SDP negotiates it.
    auto near = await(offerer->createDataChannel(kChannelLabel));
    bool back = false;
    near->onMessage = [&](RtcDataMessage) { back = true; };
    // Standard offer/answer order: the offerer's local description, the answerer's remote and
    // local descriptions, then the offerer's remote description.
    const auto offer = await(offerer->createOffer(Json::object()));
    await(offerer->setLocalDescription(offer));
    await(answerer->setRemoteDescription(offer));
    const auto answer = await(answerer->createAnswer(Json::object()));
    await(answerer->setLocalDescription(answer));
    await(offerer->setRemoteDescription(answer));
    // `far` is set only once the answerer sees the channel, so it is null-checked before its state
    // is read.
    if (!spinUntil([&] {
            return near->state() == RtcDataChannelState::Open && far &&
                   far->state() == RtcDataChannelState::Open;
        })) {
        state.SkipWithError("the channel did not open");
        return;
    }
    const std::string text = peerMessageText();
    for (auto _ : state) {
        back = false;
        spawn(near->send(text));
        if (!spinUntil([&] { return back; }, 10000)) {
            state.SkipWithError("a message got lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    await(offerer->close());
    await(answerer->close());
}

// Median milliseconds from the creation of a peer to its authenticated channel, over every peer
// of every mesh built; the time of one whole mesh is what the benchmark itself measures.
void meshSetup(benchmark::State& state) {
    ensureApplication();
    // The member count comes from the registration's Arg, which is 2 or 8 here.
    const int members = static_cast<int>(state.range(0));
    std::vector<std::int64_t> setups;
    for (auto _ : state) {
        // Construction, start and formation all fall inside the timed region.
        auto mesh = std::make_unique<Mesh>(members);
        if (!mesh->start()) {
            state.SkipWithError("the mesh did not form");
            return;
        }
        state.PauseTiming(); // the teardown is not part of the set-up
        for (const auto& node : mesh->nodes) {
            for (const auto& id : node->session->peerIds()) {
                // Only peers that report a set-up time are counted. Each pair is seen from both
                // ends, so an iteration yields up to 2 samples for 2 members and up to 56 for 8.
                if (auto ms = node->session->peerSetupMs(id)) {
                    setups.push_back(*ms);
                }
            }
        }
        mesh.reset();
        state.ResumeTiming();
    }
    // The median is the upper middle element. With 4 samples it is index 2, the third smallest.
    std::sort(setups.begin(), setups.end());
    if (!setups.empty()) {
        state.counters["median_peer_setup_ms"] = static_cast<double>(setups[setups.size() / 2]);
        state.counters["peers_measured"] = static_cast<double>(setups.size());
    }
}

// Two chat controllers on the development relay (named by LUMARET_DEV_RELAY_RUNTIME) in one group
// whose sessions have authenticated each other: from `send` on one to the text in the other's
// `messages`. The receiver's relay sync waits behind a debounce on fake timers that never run,
// so every text arrives through the mesh. The median is reported beside the mean.
void meshSendToDisplay(benchmark::State& state) {
    ensureApplication();
    // A thrown error and an empty result from relayRuntime both skip the benchmark, with different
    // messages.
    std::optional<RelayRuntime> relay;
    try {
        relay = relayRuntime();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    if (!relay) {
        state.SkipWithError("no development relay: set LUMARET_DEV_RELAY_RUNTIME to its runtime file");
        return;
    }
    MeshInstallation a;
    MeshInstallation b;
    try {
        ChatController& sender = a.start(*relay);
        ChatController& receiver = b.start(*relay);
        if (!spinUntil([&] { return sender.online && receiver.online; }, 30000)) {
            state.SkipWithError("the controllers did not come online");
            return;
        }
        // The receiver joins through the sender's invite, which is encoded compactly and parsed
        // back, and then both open the group.
        const Group created = runTask(sender.createGroup("测速"), 15000);
        runTask(sender.openGroup(created), 15000);
        const Invite invite = runTask(sender.createInvite(created), 15000);
        const Group joined = runTask(receiver.join(receiver.parseInvite(invite.encodeCompact())), 15000);
        runTask(receiver.openGroup(joined), 15000);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    if (!spinUntil([&] { return a.meshAuthenticated(1) && b.meshAuthenticated(1); }, 90000)) {
        state.SkipWithError("the mesh did not form");
        return;
    }
    std::vector<double> samples;
    int sent = 0;
    for (auto _ : state) {
        // Every iteration sends a distinct text. Requiring exactly one shown copy ties the wait to
        // this send alone.
        const std::string text = "第 " + std::to_string(++sent) + " 条";
        // The clock starts before the send is spawned, so the sample covers the whole path from
        // send to display.
        const auto started = std::chrono::steady_clock::now();
        spawn(a.controller->send(text));
        if (!spinUntil([&] { return b.shown(text) == 1; }, 10000)) {
            state.SkipWithError("a text did not arrive through the mesh");
            break;
        }
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2];
    }
    // What the comment above promises: texts the receiver holds only from a peer so far.
    int p2p = 0;
    // Counts the receiver's stored rows whose state is kP2p.
    for (const MessageRow& row : b.controller->store->messages(*b.controller->activeGroup)) {
        p2p += row.state == message_state::kP2p ? 1 : 0;
    }
    state.counters["p2p_rows"] = p2p;
}

} // namespace

// send_to_display runs a fixed 100 iterations on wall-clock time, because most of each iteration
// is spent waiting in the event loop.
BENCHMARK(meshSendToDisplay)
    ->Name("mesh/send_to_display")
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(baselineDatachannelRoundtrip)
    ->Name("baseline/datachannel_roundtrip")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(meshEnvelopeRoundtrip)
    ->Name("mesh/envelope_roundtrip")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// Each member count is measured over exactly three meshes.
BENCHMARK(meshSetup)
    ->Name("mesh/setup")
    ->Arg(2)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
