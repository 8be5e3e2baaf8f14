#include "mesh/gst_webrtc_peer_connection.h"
#include "mesh/pipeline_teardowns.h"

#include "core/async/spawn.h"
#include "support/fake_time.h"
#include "support/task_helpers.h"

#include <QNetworkInterface>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumaret::test {
namespace {

bool hasLoopback() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsUp)) {
            for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
                if (entry.ip() == QHostAddress(QHostAddress::LocalHost)) {
                    return true;
                }
            }
        }
    }
    return false;
}

QCoro::Task<> addCandidate(std::shared_ptr<RtcPeerConnection> to, RtcIceCandidate candidate,
                           std::shared_ptr<int> refused) {
    try {
        co_await to->addIceCandidate(std::move(candidate));
    } catch (...) {
        ++*refused;
    }
}

// Two webrtcbin peers in this process, gathering on 127.0.0.1 only, with candidates passed as
// text the way the signalling socket would.
struct LoopbackPair {
    std::shared_ptr<RtcPeerConnection> offerer;
    std::shared_ptr<RtcPeerConnection> answerer;
    std::shared_ptr<RtcDataChannel> offererChannel;
    std::shared_ptr<RtcDataChannel> answererChannel;
    std::vector<std::string> atOfferer;
    std::vector<std::string> atAnswerer;
    std::vector<RtcPeerConnectionState> answererStates;
    std::vector<RtcDataChannelState> answererChannelStates;
    std::shared_ptr<int> refused = std::make_shared<int>(0);
    int byMidOnly = 0;

    void connect(GstWebRtcOptions options = {}) {
        options.loopbackOnly = true;
        offerer = run(GstWebRtcPeerConnection::create(Json{{"iceServers", Json::array()}}, options));
        answerer = run(GstWebRtcPeerConnection::create(Json{{"iceServers", Json::array()}}, options));
        offerer->onIceCandidate = [this](RtcIceCandidate c) { spawn(addCandidate(answerer, c, refused)); };
        // This side's candidates travel with their mid only, as other stacks may send them.
        answerer->onIceCandidate = [this](RtcIceCandidate c) {
            if (c.sdpMid) {
                c.sdpMLineIndex.reset();
                ++byMidOnly;
            }
            spawn(addCandidate(offerer, c, refused));
        };
        answerer->onConnectionState = [this](RtcPeerConnectionState s) { answererStates.push_back(s); };
        answerer->onDataChannel = [this](std::shared_ptr<RtcDataChannel> channel) {
            answererChannel = channel;
            channel->onMessage = [this](RtcDataMessage m) { atAnswerer.push_back(m.data); };
            channel->onStateChange = [this](RtcDataChannelState s) { answererChannelStates.push_back(s); };
        };
        offererChannel = run(offerer->createDataChannel("lumaret-v2"));
        offererChannel->onMessage = [this](RtcDataMessage m) { atOfferer.push_back(m.data); };

        const RtcSessionDescription offer = run(offerer->createOffer(Json::object()));
        run(offerer->setLocalDescription(offer));
        run(answerer->setRemoteDescription(offer));
        const RtcSessionDescription answer = run(answerer->createAnswer(Json::object()));
        run(answerer->setLocalDescription(answer));
        run(offerer->setRemoteDescription(answer));
        ASSERT_TRUE(waitUntil(
            [this] {
                return offererChannel->state() == RtcDataChannelState::Open && answererChannel &&
                       answererChannel->state() == RtcDataChannelState::Open;
            },
            30000))
            << "the data channel did not open";
    }
};

class GstWebRtcPeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hasLoopback()) {
            GTEST_SKIP() << "no usable network interface (no loopback address is up)";
        }
        const auto missing = GstWebRtcPeerConnection::missingElements();
        ASSERT_TRUE(missing.empty()) << "missing GStreamer element: " << missing.front();
    }
};

TEST_F(GstWebRtcPeerConnectionTest, TwoLoopbackPeersExchangeTextsSeeADirectRouteAndTheClose) {
    LoopbackPair pair;
    pair.connect();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(pair.answererChannel->label(), "lumaret-v2");
    EXPECT_GT(pair.byMidOnly, 0);
    EXPECT_EQ(*pair.refused, 0) << "a candidate's mid did not map to its m-line";

    run(pair.offererChannel->send("你好"));
    run(pair.answererChannel->send("hello back"));
    const std::string longest = std::string(16383, 'x') + "字"; // 16,384 UTF-16 units
    run(pair.offererChannel->send(longest));
    ASSERT_TRUE(waitUntil([&] { return pair.atAnswerer.size() == 2 && pair.atOfferer.size() == 1; }, 20000));
    EXPECT_EQ(pair.atAnswerer[0], "你好");
    EXPECT_EQ(pair.atAnswerer[1], longest);
    EXPECT_EQ(pair.atOfferer[0], "hello back");

    const std::vector<RtcStatsReport> stats = run(pair.offerer->getStats());
    std::string selected;
    std::string localType;
    std::string localAddress;
    for (const RtcStatsReport& report : stats) {
        if (report.type == "transport") {
            selected = report.values.value("selectedCandidatePairId", "");
        }
        if (report.type == "local-candidate") {
            localType = report.values.value("candidateType", "");
            localAddress = report.values.value("address", "");
        }
    }
    EXPECT_FALSE(selected.empty());
    EXPECT_EQ(localType, "host");
    EXPECT_EQ(localAddress, "127.0.0.1");

    // webrtcbin answers a refused answer with a NULL description: a failure, never an empty SDP.
    GstWebRtcOptions loopback;
    loopback.loopbackOnly = true;
    auto fresh = run(GstWebRtcPeerConnection::create(Json{{"iceServers", Json::array()}}, loopback));
    EXPECT_THROW(run(fresh->createAnswer(Json::object())), StateError);
    run(fresh->close());

    run(pair.offerer->close());
    EXPECT_FALSE(static_cast<GstWebRtcPeerConnection&>(*pair.offerer).teardownTimedOut());
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::find(pair.answererStates.begin(), pair.answererStates.end(),
                             RtcPeerConnectionState::Disconnected) != pair.answererStates.end();
        },
        20000))
        << "the other side did not see the channel close";
    EXPECT_EQ(pair.answererChannel->state(), RtcDataChannelState::Closed);
    EXPECT_THROW(run(pair.offererChannel->send("late")), StateError);
    run(pair.answerer->close());
}

TEST_F(GstWebRtcPeerConnectionTest, AHungTeardownEndsTheCloseAtItsTimeLimit) {
    FakeTime time;
    std::atomic<bool> release{false};
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto left = std::make_shared<std::atomic<bool>>(false);
    GstWebRtcOptions options;
    options.timers = std::shared_ptr<TimerFactory>(&time.timers, [](TimerFactory*) {});
    options.teardownLimitMs = 2000;
    options.beforePipelineStop = [&release, entered, left]() {
        *entered = true;
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *left = true;
    };
    auto connection = run(GstWebRtcPeerConnection::create(Json{{"iceServers", Json::array()}}, options));
    auto closing = start(connection->close());
    drainEvents();
    time.timers.advance(1999);
    drainEvents();
    EXPECT_FALSE(closing.isDone()) << "the close gave up before its limit";
    time.timers.advance(1);
    ASSERT_TRUE(waitUntil([&] { return closing.isDone(); }));
    EXPECT_FALSE(closing.hasFailed());
    EXPECT_TRUE(static_cast<GstWebRtcPeerConnection&>(*connection).teardownTimedOut());

    EXPECT_TRUE(waitUntil([&] { return entered->load(); }, 20000));
    // Still counted: the end of the application waits for it.
    EXPECT_FALSE(PipelineTeardowns::instance().waitForAll(std::chrono::milliseconds(20)));

    // The teardown goes on off the main thread once the pipeline lets it.
    release = true;
    EXPECT_TRUE(waitUntil([&] { return left->load(); }, 20000));
    EXPECT_TRUE(PipelineTeardowns::instance().waitForAll(std::chrono::seconds(20)));
    connection.reset();
}

TEST(GstWebRtcElements, TheStartUpCheckNamesWhatIsMissing) {
    EXPECT_EQ(GstWebRtcPeerConnection::missingElements({"webrtcbin", "lumaret-no-such-element", "nicesrc"}),
              std::vector<std::string>{"lumaret-no-such-element"});
    EXPECT_TRUE(GstWebRtcPeerConnection::missingElements().empty())
        << "install gstreamer1.0-plugins-bad, -good, -base and gstreamer1.0-nice";
}

TEST(TranslateIceServers, GivesWebrtcbinItsOwnForms) {
    struct Case {
        const char* name;
        Json servers;
        std::optional<std::string> stun;
        std::vector<std::string> turn;
    };
    const std::vector<Case> cases = {
        {"stun text", Json::parse(R"([{"urls": "stun:127.0.0.1:3478"}])"), "stun://127.0.0.1:3478", {}},
        {"first stun wins",
         Json::parse(R"([{"urls": ["stun:a.test:3478", "stun:b.test:3478"]}])"),
         "stun://a.test:3478",
         {}},
        {"stuns is left out: webrtcbin speaks STUN only without TLS",
         Json::parse(R"([{"urls": ["stuns:s.test:5349", "stun:a.test:3478"]}])"),
         "stun://a.test:3478",
         {}},
        {"stuns alone gives no STUN server",
         Json::parse(R"([{"urls": "stuns:s.test:5349"}])"),
         std::nullopt,
         {}},
        {"turn with percent-encoded credentials",
         Json::parse(R"([{"urls": ["turn:t.test:3478?transport=udp", "turns:t.test:5349"],
                          "username": "169000:user@x", "credential": "p/ss w:rd"}])"),
         std::nullopt,
         {"turn://169000%3Auser%40x:p%2Fss%20w%3Ard@t.test:3478?transport=udp",
          "turns://169000%3Auser%40x:p%2Fss%20w%3Ard@t.test:5349"}},
        {"turn without credentials is left out",
         Json::parse(R"([{"urls": "turn:t.test:3478"}])"),
         std::nullopt,
         {}},
        {"malformed entries are skipped",
         Json::parse(R"([1, "stun:x", {"urls": 5}, {"urls": ["http://x", 7]}])"),
         std::nullopt,
         {}},
        {"not a list", Json::object(), std::nullopt, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const WebRtcBinIceServers out = translateIceServers(test.servers);
        EXPECT_EQ(out.stunServer, test.stun);
        EXPECT_EQ(out.turnServers, test.turn);
    }
}

} // namespace
} // namespace lumaret::test
