/*
 * Tests how Messenger carries method calls and event streams between callers and registered
 * handlers. Method tests check that values round-trip unchanged and that each kind of failure
 * reaches the caller. They also check that only the first answer counts and that the caller
 * resumes through the event loop on the main thread. Event tests check that several listeners
 * share one stream handler, that stale sinks are ignored, and that errors and end of stream are
 * delivered. The helpers from task_helpers drive each task and pump events until a condition
 * holds.
 */
#include "services/messenger.h"

#include "support/task_helpers.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace lumaret;
using namespace lumaret::test;

namespace {

// The echo handler replies with its own arguments, so each comparison checks a full round trip:
// null, bool, string, and a nested map that holds a null entry.
TEST(MessengerMethods, ValuesCrossUnchanged) {
    Messenger messenger;
    messenger.setMethodHandler(
        "echo", [](const MethodCall& call, const MethodReply& reply) { reply.success(call.arguments); });
    const std::vector<ChannelValue> values{
        ChannelValue{},
        ChannelValue{true},
        ChannelValue{std::string("PROXY 127.0.0.1:8080; DIRECT")},
        ChannelValue{
            ChannelMap{{"url", std::string("https://a.example")}, {"available", false}, {"none", {}}}},
    };
    for (const auto& value : values) {
        EXPECT_EQ(run(messenger.invokeMethod("echo", "any", value)), value);
    }
}

TEST(MessengerMethods, FailuresReachTheCaller) {
    Messenger messenger;
    // One handler covers four outcomes by method name: an explicit error with details, a thrown
    // exception (expected as handler_failed), a reply never sent (expected as no_reply), and
    // notImplemented (expected as MissingPluginError).
    messenger.setMethodHandler("calls", [](const MethodCall& call, const MethodReply& reply) {
        if (call.method == "fail") {
            reply.error("unsupported_system_proxy", "no PAC", std::string("details"));
        } else if (call.method == "throw") {
            throw std::runtime_error("handler broke");
        } else if (call.method == "drop") {
            // never answered
        } else {
            reply.notImplemented();
        }
    });

    auto error = runFailure<ChannelError>(messenger.invokeMethod("calls", "fail"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "unsupported_system_proxy");
    EXPECT_EQ(error->text(), "no PAC");
    EXPECT_EQ(error->details(), ChannelValue{std::string("details")});

    auto thrown = runFailure<ChannelError>(messenger.invokeMethod("calls", "throw"));
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code(), "handler_failed");

    // A handler that drops the call still gets the caller an answer.
    auto dropped = runFailure<ChannelError>(messenger.invokeMethod("calls", "drop"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->code(), "no_reply");

    EXPECT_TRUE(runFailure<MissingPluginError>(messenger.invokeMethod("calls", "other")));
    // A channel with no handler at all gives the same MissingPluginError as a handler that answers
    // notImplemented.
    EXPECT_TRUE(runFailure<MissingPluginError>(messenger.invokeMethod("nobody", "listens")));

    // An empty handler clears the registration, so the "fail" call that produced a ChannelError
    // above now gets MissingPluginError.
    messenger.setMethodHandler("calls", {});
    EXPECT_TRUE(runFailure<MissingPluginError>(messenger.invokeMethod("calls", "fail")));
}

TEST(MessengerMethods, OnlyTheFirstAnswerCountsAndItArrivesThroughTheEventLoop) {
    Messenger messenger;
    std::optional<MethodReply> kept;
    // The handler answers three times; the expected "first" shows that the second success and the
    // error are ignored.
    messenger.setMethodHandler("twice", [&](const MethodCall&, const MethodReply& reply) {
        reply.success(std::string("first"));
        reply.success(std::string("second"));
        reply.error("late");
        // The reply is copied out so it can be used again after the handler returns.
        kept = reply;
    });
    auto result = start(messenger.invokeMethod("twice", "m"));
    // Answered synchronously by the handler, yet the caller resumes only from the event loop.
    EXPECT_FALSE(result.isDone());
    ASSERT_TRUE(waitUntil([&] { return result.isDone(); }));
    EXPECT_EQ(result.value(), ChannelValue{std::string("first")});
    // This call comes after the result is already settled and must not change it.
    kept->notImplemented();
}

TEST(MessengerMethods, AnswerFromAnotherThreadIsDeliveredOnTheMainThread) {
    Messenger messenger;
    std::thread worker;
    messenger.setMethodHandler("threaded", [&](const MethodCall&, const MethodReply& reply) {
        // The reply is captured by value, so the worker thread can answer after the handler has
        // returned.
        worker = std::thread([reply]() { reply.success(true); });
    });
    QThread* resumedOn = nullptr;
    // The coroutine records the thread it resumes on after co_await, so the test can compare it
    // with the application's main thread.
    auto task = [](Messenger* m, QThread** thread) -> QCoro::Task<ChannelValue> {
        auto value = co_await m->invokeMethod("threaded", "m");
        *thread = QThread::currentThread();
        co_return value;
    };
    EXPECT_EQ(run(task(&messenger, &resumedOn)), ChannelValue{true});
    // Joining after run ensures the worker has finished; destroying a joinable std::thread would
    // call std::terminate.
    worker.join();
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

EventListener textListener(std::vector<std::string>& into) {
    EventListener listener;
    // std::get throws if an event is not a string, and the vector behind `into` must outlive the
    // listener.
    listener.onEvent = [&into](const ChannelValue& v) { into.push_back(std::get<std::string>(v)); };
    return listener;
}

// Counts the stream handler's listen and cancel calls, and keeps the latest sink so the test can
// push events as a producer would.
struct StreamProbe {
    int listens = 0;
    int cancels = 0;
    std::optional<EventSink> sink;
};

StreamHandler probeHandler(StreamProbe& probe) {
    return StreamHandler{[&probe](const ChannelValue&, const EventSink& sink) {
                             ++probe.listens;
                             probe.sink = sink;
                         },
                         [&probe](const ChannelValue&) { ++probe.cancels; }};
}

TEST(MessengerEvents, FirstListenerStartsAndLastCancellationStops) {
    Messenger messenger;
    StreamProbe probe;
    messenger.setStreamHandler("path", probeHandler(probe));

    std::vector<std::string> first;
    std::vector<std::string> second;
    auto a = messenger.listen("path", textListener(first));
    auto b = messenger.listen("path", textListener(second));
    // A second listener on the same channel does not start the stream handler again.
    EXPECT_EQ(probe.listens, 1);
    EXPECT_TRUE(messenger.isListening("path"));

    probe.sink->success(std::string("one"));
    probe.sink->success(std::string("two"));
    ASSERT_TRUE(waitUntil([&] { return second.size() == 2; }));
    EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));

    a.cancel();
    // Cancelling one of two listeners leaves the stream running, so only `second` receives "three"
    // and `first` stays at two events.
    EXPECT_EQ(probe.cancels, 0);
    probe.sink->success(std::string("three"));
    ASSERT_TRUE(waitUntil([&] { return second.size() == 3; }));
    EXPECT_EQ(first.size(), 2u);

    b.cancel();
    EXPECT_EQ(probe.cancels, 1);
    EXPECT_FALSE(messenger.isListening("path"));

    // Events of the ended period are dropped, also for a new listener of the next period.
    const EventSink stale = *probe.sink;
    std::vector<std::string> third;
    auto c = messenger.listen("path", textListener(third));
    EXPECT_EQ(probe.listens, 2);
    stale.success(std::string("old"));
    probe.sink->success(std::string("new"));
    ASSERT_TRUE(waitUntil([&] { return !third.empty(); }));
    // Pumping once more lets any queued stale event arrive before the check, so a leaked "old"
    // would fail the test.
    QCoreApplication::processEvents();
    EXPECT_EQ(third, (std::vector<std::string>{"new"}));
}

TEST(MessengerEvents, ErrorsAndEndOfStreamReachListeners) {
    Messenger messenger;
    StreamProbe probe;
    messenger.setStreamHandler("path", probeHandler(probe));
    std::vector<std::string> seen;
    auto subscription =
        messenger.listen("path", EventListener{[&](const ChannelValue&) { seen.push_back("event"); },
                                               [&](std::exception_ptr error) {
                                                   try {
                                                       std::rethrow_exception(error);
                                                   } catch (const ChannelError& e) {
                                                       seen.push_back("error:" + e.code());
                                                   }
                                               },
                                               [&]() { seen.push_back("done"); }});
    // Order sent: error, event, end, then an event after the end. Only the first three are
    // expected, so the event after endOfStream is dropped.
    probe.sink->error("monitor_failed", "boom");
    probe.sink->success({});
    probe.sink->endOfStream();
    probe.sink->success({});
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
    // The extra pump gives the late event a chance to arrive before the exact comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"error:monitor_failed", "event", "done"}));
}

// No stream handler is registered and the listener sets only onError, so success depends on
// MissingPluginError being reported.
TEST(MessengerEvents, ListeningWithoutHandlerGivesMissingPlugin) {
    Messenger messenger;
    bool missing = false;
    EventListener listener;
    listener.onError = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const MissingPluginError&) {
            missing = true;
        }
    };
    auto subscription = messenger.listen("nobody", listener);
    EXPECT_TRUE(waitUntil([&] { return missing; }));
}

} // namespace
