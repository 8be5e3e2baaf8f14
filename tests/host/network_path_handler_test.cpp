/*
 * Tests the network path channel: the handler that starts a path monitor for each listening period
 * and forwards its updates as events, and the rtnetlink monitor behind it. FakeMonitors records
 * each monitor's update function and a running flag the monitor clears when destroyed; Listener
 * subscribes through SystemNetworkMonitor and records "up", "down" or "error". FakeKernel replaces
 * the monitor's path reads and notification socket with ones that fail a set number of times and a
 * socket pair the test writes to. The last test runs the real monitor on this machine.
 */
#include "host/network_path_handler.h"
#include "host/rtnetlink_path_monitor.h"

#include "services/system_network_monitor.h"

#include "support/run_task.h"
#include "support/test_https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace lumaret;
using namespace lumaret::host;
using namespace lumaret::test;

namespace {

// A monitor the test drives by hand; it records whether it is still running.
struct FakeMonitors {
    struct Monitor : PathMonitor {
        // `running` is shared with FakeMonitors, so the test can see a monitor stop after the
        // handler has destroyed it.
        Monitor(PathUpdate update, std::shared_ptr<bool> running)
            : update(std::move(update)), running(std::move(running)) {
            *this->running = true;
        }
        ~Monitor() override { *running = false; }
        PathUpdate update;
        std::shared_ptr<bool> running;
    };

    // The vectors grow together, so updates[i] and running[i] belong to the i-th monitor started.
    std::vector<PathUpdate> updates;            // one per started monitor
    std::vector<std::shared_ptr<bool>> running; // likewise

    PathMonitorFactory factory() {
        return [this](PathUpdate update) {
            updates.push_back(update);
            // The flag starts false and the Monitor constructor sets it true.
            running.push_back(std::make_shared<bool>(false));
            return std::make_unique<Monitor>(std::move(update), running.back());
        };
    }
};

// The library's listener, recording the events as "up" and "down".
struct Listener {
    std::vector<std::string> events;
    EventSubscription subscription;

    void listen(Messenger& messenger) {
        subscription = SystemNetworkMonitor(messenger).changes(
            [this](NetworkPathChange change) { events.push_back(change.available ? "up" : "down"); },
            [this](std::exception_ptr) { events.push_back("error"); });
    }
};

TEST(NetworkPathChannel, EveryUpdateOfTheCurrentMonitorArrivesInOrder) {
    Messenger messenger;
    FakeMonitors monitors;
    NetworkPathHandler handler(monitors.factory());
    messenger.setStreamHandler(kNetworkPathChannel, handler.streamHandler());

    Listener listener;
    listener.listen(messenger);
    ASSERT_EQ(monitors.updates.size(), 1u);
    EXPECT_TRUE(*monitors.running[0]);
    // Three updates from the first monitor, two of them equal; all three must arrive, in order.
    monitors.updates[0](true);
    monitors.updates[0](true);
    monitors.updates[0](false);
    // Updates arrive as posted events, so the test waits for them rather than checking at once.
    ASSERT_TRUE(waitUntil([&] { return listener.events.size() == 3; }));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"up", "up", "down"}))
        << "equal events are not merged";

    listener.subscription.cancel();
    EXPECT_FALSE(*monitors.running[0]) << "the last cancellation stops the monitor";
}

TEST(NetworkPathChannel, UpdatesOfAnEarlierListeningPeriodAreDropped) {
    Messenger messenger;
    FakeMonitors monitors;
    NetworkPathHandler handler(monitors.factory());
    // The sink the messenger passed on listening, kept so the test can start the handler again
    // itself.
    std::optional<EventSink> sink;
    // The messenger starts a stream only for its first listener; to listen twice in a row the test
    // calls the handler itself with the messenger's sink.
    messenger.setStreamHandler(
        kNetworkPathChannel,
        StreamHandler{[&](const ChannelValue&, const EventSink& s) { sink = s; },
                      [&](const ChannelValue& arguments) { handler.onCancel(arguments); }});
    Listener listener;
    listener.listen(messenger);
    ASSERT_TRUE(sink);

    // Started by hand, since the messenger's own onListen here only stored the sink.
    handler.onListen({}, *sink);
    // generation grows by one at each start and each stop of monitoring; the update queued under
    // the first generation is delivered after the restart and must be dropped, so no "down"
    // appears.
    const auto first = handler.generation();
    monitors.updates[0](false); // queued before the restart, delivered after it
    handler.onListen({}, *sink);
    EXPECT_EQ(handler.generation(), first + 2) << "one step for the stop, one for the start";
    EXPECT_FALSE(*monitors.running[0]);
    EXPECT_TRUE(*monitors.running[1]);
    monitors.updates[1](true);
    ASSERT_TRUE(waitUntil([&] { return !listener.events.empty(); }));
    drainEvents();
    EXPECT_EQ(listener.events, std::vector<std::string>{"up"});

    // Queued before cancelling, so cancelling must keep it from arriving.
    monitors.updates[1](false); // queued, then the stream is cancelled
    handler.onCancel({});
    EXPECT_FALSE(*monitors.running[1]);
    EXPECT_FALSE(handler.monitoring());
    drainEvents();
    EXPECT_EQ(listener.events, std::vector<std::string>{"up"}) << "nothing arrives after cancelling";
}

TEST(NetworkPathChannel, UpdatesQueuedForAGoneHandlerAreDropped) {
    Messenger messenger;
    FakeMonitors monitors;
    auto handler = std::make_unique<NetworkPathHandler>(monitors.factory());
    messenger.setStreamHandler(kNetworkPathChannel, handler->streamHandler());
    Listener listener;
    listener.listen(messenger);
    monitors.updates[0](true);
    // The handler is removed and destroyed while its update is still queued; destroying it stops
    // the monitor, and the queued update must reach no one.
    messenger.setStreamHandler(kNetworkPathChannel, std::nullopt);
    handler.reset();
    EXPECT_FALSE(*monitors.running[0]);
    drainEvents();
    EXPECT_TRUE(listener.events.empty());
}

// The kernel's side of the rtnetlink monitor, played by the test: reads and opens of the
// notification socket that fail a given number of times, and a socket pair whose far end the
// test writes to when "the tables changed".
struct FakeKernel {
    // Each attempt decrements its counter; attempts made while it is still above zero fail, e.g. 3
    // gives three failures, then success.
    std::atomic<int> failingReads{0};
    std::atomic<int> failingOpens{0};
    std::atomic<bool> available{true};
    std::atomic<int> changeEnd{-1}; // the test's end, once the monitor's end is open

    ~FakeKernel() {
        if (changeEnd >= 0) {
            ::close(changeEnd);
        }
    }

    RtnetlinkPathMonitor::Options options() {
        RtnetlinkPathMonitor::Options options;
        options.readPath = [this]() -> std::optional<NetworkPath> {
            // fetch_sub returns the value before the decrement, so with 3 the calls see 3, 2 and 1
            // and fail, and the fourth sees 0 and reads; later calls go below zero and keep
            // succeeding.
            if (failingReads.fetch_sub(1) > 0) {
                return std::nullopt;
            }
            return NetworkPath{available.load(), {2}};
        };
        options.openNotifications = [this] {
            int ends[2];
            // The monitor gets one end of a datagram pair and the test keeps the other in
            // changeEnd; any byte sent there tells the monitor the tables changed.
            if (failingOpens.fetch_sub(1) > 0 ||
                ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
                return -1;
            }
            changeEnd = ends[1];
            return ends[0];
        };
        // Retries start at 1 ms and wait at most 8 ms, so the failing attempts of each row finish
        // quickly.
        options.firstRetry = std::chrono::milliseconds(1);
        options.longestRetry = std::chrono::milliseconds(8);
        return options;
    }
};

TEST(RtnetlinkPathMonitor, TheFirstPathArrivesOnceTheKernelCanBeAskedAndChangesFollow) {
    struct Case {
        const char* name;
        int failingReads;
        int failingOpens;
    };
    for (const Case& row : {Case{"reads fail at first", 3, 0},
                            Case{"the socket cannot be opened at first", 0, 3}, Case{"both", 2, 2}}) {
        SCOPED_TRACE(row.name);
        FakeKernel kernel;
        kernel.failingReads = row.failingReads;
        kernel.failingOpens = row.failingOpens;
        Messenger messenger;
        NetworkPathHandler handler([&kernel](PathUpdate update) {
            return std::make_unique<RtnetlinkPathMonitor>(update, kernel.options());
        });
        messenger.setStreamHandler(kNetworkPathChannel, handler.streamHandler());
        Listener listener;
        listener.listen(messenger);
        // Whatever fails first, the first events must be a single "up", from the read that finally
        // succeeds.
        ASSERT_TRUE(waitUntil([&] { return !listener.events.empty(); }, 30000)) << "no first event";
        EXPECT_EQ(listener.events, std::vector<std::string>{"up"});

        // changeEnd is set only once the notification socket opens, so the change can be sent only
        // after that.
        ASSERT_TRUE(waitUntil([&] { return kernel.changeEnd >= 0; }, 30000)) << "never watched for changes";
        kernel.available = false;
        const char change = 1;
        // After the fake path is made unavailable, one byte on the socket must make the monitor
        // read again and report "down".
        ASSERT_EQ(::send(kernel.changeEnd, &change, 1, 0), 1);
        ASSERT_TRUE(waitUntil([&] { return listener.events.size() == 2; }, 30000));
        EXPECT_EQ(listener.events, (std::vector<std::string>{"up", "down"}));
        listener.subscription.cancel();
    }
}

// The real monitor on this machine: it must report the current path once, soon after it starts.
TEST(RtnetlinkPathMonitorOnThisMachine, ReportsTheCurrentPathAndStopsCleanly) {
    Messenger messenger;
    // The default factory reads this machine's real tables, so only that a non-error answer
    // arrives is checked, not its value.
    NetworkPathHandler handler(RtnetlinkPathMonitor::factory());
    messenger.setStreamHandler(kNetworkPathChannel, handler.streamHandler());
    Listener listener;
    listener.listen(messenger);
    ASSERT_TRUE(waitUntil([&] { return !listener.events.empty(); }, 10000));
    EXPECT_NE(listener.events.front(), "error");
    listener.subscription.cancel();
    // Cancelling the only subscription must end monitoring at once, without waiting.
    EXPECT_FALSE(handler.monitoring());
}

} // namespace
