/*
 * Tests three thin bridges that talk to the host over a Messenger channel, each faked by
 * installing a handler on that channel. SystemProxy::forUrl sends a single "proxyForUrl" call and
 * turns the host's answer into a proxy decision string or into a FormatError or TimeoutError
 * carrying a user message. SystemNetworkMonitor shares one host event stream between any number of
 * listeners: the stream starts with the first listener, stops when the last one cancels, and each
 * event becomes a change, a FormatError or a ChannelError. AppActions::openUpdatePage counts only
 * a null success as done.
 */
#include "services/app_actions.h"
#include "services/network_errors.h"
#include "services/system_network_monitor.h"
#include "services/system_proxy.h"

#include "support/task_helpers.h"

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;
using namespace std::chrono_literals;

namespace {

// What the host answers to a proxy lookup.
struct ProxyCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // The host's reply for this case; left empty, the handler records the call and never answers.
    std::function<void(const MethodReply&)> answer;
    std::optional<std::string> decision; // set: success with this text
    std::string formatError;             // set: FormatError with this message
    // Set for the case where no answer comes, so the 100 ms limit ends the lookup.
    bool timeout = false;
};

TEST(SystemProxyLookup, HostAnswersBecomeDecisionsOrUserMessages) {
    // Empty text and a null success both map to the same "no valid path" message; only the
    // "unsupported_system_proxy" code gets its own message, any other host error code gets the
    // general retry message, and notImplemented gets the not-ready message.
    const std::vector<ProxyCase> cases{
        {"proxy list", [](const MethodReply& r) { r.success(std::string("PROXY [::1]:3128; DIRECT")); },
         "PROXY [::1]:3128; DIRECT", "", false},
        {"direct", [](const MethodReply& r) { r.success(std::string("DIRECT")); }, "DIRECT", "", false},
        {"empty text", [](const MethodReply& r) { r.success(std::string()); }, std::nullopt,
         "系统代理没有返回有效网络路径", false},
        {"null", [](const MethodReply& r) { r.success(); }, std::nullopt, "系统代理没有返回有效网络路径",
         false},
        {"unsupported", [](const MethodReply& r) { r.error("unsupported_system_proxy", "PAC"); },
         std::nullopt, "当前系统代理类型暂不支持；请使用系统 HTTP/HTTPS 代理或可直连服务的网络", false},
        {"other host error", [](const MethodReply& r) { r.error("proxy_lookup_failed"); }, std::nullopt,
         "暂时无法读取系统代理，请重新连接", false},
        {"not implemented", [](const MethodReply& r) { r.notImplemented(); }, std::nullopt,
         "系统网络组件尚未就绪，请重新打开应用", false},
        {"no answer", {}, std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh messenger per case, so no handler or pending reply carries over between cases.
        Messenger messenger;
        std::vector<MethodCall> calls;
        // Keeps every reply object after the handler returns, which includes the one the no-answer
        // case leaves unanswered.
        std::vector<MethodReply> held;
        messenger.setMethodHandler(SystemProxy::kChannel,
                                   [&](const MethodCall& call, const MethodReply& reply) {
                                       calls.push_back(call);
                                       held.push_back(reply);
                                       if (c.answer) {
                                           c.answer(reply);
                                       }
                                   });
        // The URL goes to the host as its full text, port included, and the lookup waits at most
        // 100 ms.
        auto result = start(SystemProxy::forUrl(QUrl("https://relay.example.com:8443"), messenger, 100ms));
        // The lookup finishes asynchronously, so the test polls until the task is done before
        // inspecting it.
        ASSERT_TRUE(waitUntil([&] { return result.isDone(); }));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "proxyForUrl");
        // The arguments are a map whose only key, "url", holds the URL string.
        EXPECT_EQ(calls[0].arguments,
                  ChannelValue(ChannelMap{{"url", std::string("https://relay.example.com:8443")}}));
        if (c.decision) {
            ASSERT_FALSE(result.hasFailed());
            EXPECT_EQ(result.value(), *c.decision);
        } else if (c.timeout) {
            EXPECT_TRUE(failureAs<TimeoutError>(result));
        } else {
            auto error = failureAs<FormatError>(result);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message(), c.formatError);
        }
    }
}

// With no handler on the channel at all, the lookup fails with the same not-ready message as an
// explicit notImplemented answer.
TEST(SystemProxyLookup, NoHandlerMeansTheHostIsNotReady) {
    Messenger messenger;
    auto error = runFailure<FormatError>(SystemProxy::forUrl(QUrl("https://a.example"), messenger));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "系统网络组件尚未就绪，请重新打开应用");
}

// Two listeners share one host stream. Events whose "available" is not a bool, that are not a map,
// or that lack the key each become FormatError("Invalid network path notification"), a host error
// becomes ChannelError with its code, and extra keys are ignored.
TEST(NetworkPathEvents, MonitorRunsWhileSomeoneListensAndBadEventsBecomeErrors) {
    Messenger messenger;
    int starts = 0;
    int stops = 0;
    // Captures the host-side sink when the stream starts, so the test can push events as the host
    // would.
    std::optional<EventSink> sink;
    messenger.setStreamHandler(SystemNetworkMonitor::kChannel,
                               StreamHandler{[&](const ChannelValue&, const EventSink& s) {
                                                 ++starts;
                                                 sink = s;
                                             },
                                             [&](const ChannelValue&) { ++stops; }});
    SystemNetworkMonitor monitor(messenger);
    std::vector<std::string> seen;
    auto onChange = [&](NetworkPathChange change) { seen.push_back(change.available ? "up" : "down"); };
    // Records errors as text so the expected sequence can be compared in one assertion.
    auto onError = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const FormatError& e) {
            seen.push_back(std::string("error:") + e.what());
        } catch (const ChannelError& e) {
            seen.push_back("host:" + e.code());
        }
    };
    auto first = monitor.changes(onChange, onError);
    std::vector<std::string> other;
    // The second listener passes no error handler, so it is sent only the two valid changes.
    auto second = monitor.changes([&](NetworkPathChange) { other.push_back("x"); }, {});
    // The second subscription reuses the running stream rather than starting another.
    EXPECT_EQ(starts, 1);

    sink->success(ChannelMap{{"available", true}});
    sink->success(ChannelMap{{"available", std::string("yes")}});
    sink->success(std::string("available"));
    sink->success(ChannelMap{});
    sink->error("path_failed");
    sink->success(ChannelMap{{"available", false}, {"extra", std::string("ignored")}});
    // Waits for all six events to reach the first listener before comparing them.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 6; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"up", "error:Invalid network path notification",
                                              "error:Invalid network path notification",
                                              "error:Invalid network path notification", "host:path_failed",
                                              "down"}));
    EXPECT_EQ(other.size(), 2u) << "a listener without error handler still gets both changes";

    // Cancelling one of two listeners leaves the stream running; only the last cancel stops it,
    // once.
    first.cancel();
    EXPECT_EQ(stops, 0);
    second.cancel();
    EXPECT_EQ(stops, 1);
}

// openUpdatePage succeeds only on a success reply. A host error surfaces as ChannelError,
// notImplemented as MissingPluginError, and no reply as TimeoutError once the 100 ms limit passes.
TEST(UpdatePage, NullAnswerOpensAndEverythingElseFails) {
    Messenger messenger;
    std::string mode;
    int calls = 0;
    std::vector<MethodReply> held;
    messenger.setMethodHandler(AppActions::kChannel, [&](const MethodCall& call, const MethodReply& reply) {
        ++calls;
        held.push_back(reply);
        EXPECT_EQ(call.method, "openUpdatePage");
        // The call carries no arguments, only an empty channel value.
        EXPECT_EQ(call.arguments, ChannelValue{});
        // mode picks the host's answer for the next call; "silent" matches no branch, so that call
        // is never answered.
        if (mode == "ok") {
            reply.success();
        } else if (mode == "error") {
            reply.error("OPEN_UPDATE_FAILED", "could not open");
        } else if (mode == "missing") {
            reply.notImplemented();
        }
    });
    mode = "ok";
    EXPECT_NO_THROW(run(AppActions::openUpdatePage(messenger, 100ms)));
    mode = "error";
    auto error = runFailure<ChannelError>(AppActions::openUpdatePage(messenger, 100ms));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "OPEN_UPDATE_FAILED");
    mode = "missing";
    EXPECT_TRUE(runFailure<MissingPluginError>(AppActions::openUpdatePage(messenger, 100ms)));
    mode = "silent";
    EXPECT_TRUE(runFailure<TimeoutError>(AppActions::openUpdatePage(messenger, 100ms)));
    // Each of the four attempts reached the host exactly once; failures are not retried.
    EXPECT_EQ(calls, 4);
    // Answer the abandoned call so the work still waiting on it ends with the test.
    held.clear();
    // Processes the events left pending so that the work they wake finishes before the messenger
    // and the captured locals go away.
    test::drainEvents();
}

} // namespace
