/*
 * Checks spawn, which starts a task that nobody awaits and passes any exception it ends with to an
 * optional handler. The first test checks that the handler gets the exception whether it is thrown
 * before or after the first suspension, and is not called on success. The second checks failures
 * with no handler, with a handler that itself throws, and from a task with a value type. Each is
 * expected to end as exactly one qCritical message naming the exception type and its message.
 * CriticalCapture collects these messages by swapping Qt's message handler for its own while it
 * exists.
 */
#include "core/async/spawn.h"

#include "core/async/timer_factory.h"
#include "core/errors.h"
#include "support/fake_time.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace lumaret;
using lumaret::test::FakeTime;

namespace {

// The co_return makes this a coroutine that fails before its first suspension; the exception
// carries the code "too_large".
QCoro::Task<> failAtOnce() {
    throw ApiException("上传失败", "too_large", 413);
    co_return;
}

QCoro::Task<> failAfter(TimerFactory* timers) {
    co_await sleep(*timers, 10);
    throw ApiException("上传失败", "too_large", 413);
}

QCoro::Task<> succeedAfter(TimerFactory* timers, std::shared_ptr<bool> ran) {
    co_await sleep(*timers, 10);
    *ran = true;
}

// Fails before it could return its int, so spawn is also checked with a task that has a value
// type.
QCoro::Task<int> valueThenFail(TimerFactory* timers) {
    co_await sleep(*timers, 10);
    throw StateError("closed");
}

// Captures qCritical output for the lifetime of the object.
class CriticalCapture {
public:
    // qInstallMessageHandler returns the handler it replaces, which is kept so the destructor can
    // put it back.
    CriticalCapture() { _previous = qInstallMessageHandler(&CriticalCapture::handle); }
    ~CriticalCapture() {
        qInstallMessageHandler(_previous);
        // Clearing the shared list lets the next capture start empty.
        messages().clear();
    }
    // The handler is a plain function with no object, so the captured messages live in a
    // function-local static.
    static std::vector<std::string>& messages() {
        static std::vector<std::string> all;
        return all;
    }

private:
    // Only critical messages are kept; others are neither stored nor passed on to the previous
    // handler.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg) {
            messages().push_back(text.toStdString());
        }
    }
    QtMessageHandler _previous;
};

} // namespace

TEST(AsyncSpawn, FailureGoesToTheHandler) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(TimerFactory*, std::shared_ptr<bool>)> make;
        bool fails;
    };
    const Case cases[] = {
        {"throws before its first suspension",
         [](TimerFactory*, std::shared_ptr<bool>) { return failAtOnce(); }, true},
        {"throws after suspending", [](TimerFactory* t, std::shared_ptr<bool>) { return failAfter(t); },
         true},
        {"succeeds", [](TimerFactory* t, std::shared_ptr<bool> ran) { return succeedAfter(t, ran); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        auto ran = std::make_shared<bool>(false);
        std::vector<std::string> reported;
        // The handler rethrows the exception_ptr to inspect its type, recording an ApiException by
        // its code and anything else as "other".
        spawn(c.make(&time.timers, ran), [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const ApiException& e) {
                reported.push_back(e.code());
            } catch (...) {
                reported.push_back("other");
            }
        });
        // 10 ms covers both the immediate failure and the ones that come after a 10 ms sleep.
        time.timers.advance(10);
        if (c.fails) {
            EXPECT_EQ(reported, std::vector<std::string>{"too_large"});
        } else {
            EXPECT_TRUE(reported.empty());
            EXPECT_TRUE(*ran); // the work ran to its end without anyone awaiting it
        }
    }
}

TEST(AsyncSpawn, UnhandledFailureIsReportedNotLost) {
    struct Case {
        const char* name;
        std::function<void(TimerFactory*)> start;
        std::string expected;
    };
    const Case cases[] = {
        {"no handler", [](TimerFactory* t) { spawn(failAfter(t)); }, "lumaret::ApiException: 上传失败"},
        {"handler throws",
         [](TimerFactory* t) {
             spawn(failAfter(t), [](std::exception_ptr) { throw std::runtime_error("handler broke"); });
         },
         "std::runtime_error: handler broke"},
        {"task with a value", [](TimerFactory* t) { spawn(valueThenFail(t)); },
         "lumaret::StateError: closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        CriticalCapture capture;
        c.start(&time.timers);
        // Nothing is reported before the failure happens.
        EXPECT_TRUE(CriticalCapture::messages().empty());
        time.timers.advance(10);
        ASSERT_EQ(CriticalCapture::messages().size(), 1u);
        // The message is searched for the type and text because it may hold more than that.
        EXPECT_NE(CriticalCapture::messages()[0].find(c.expected), std::string::npos)
            << CriticalCapture::messages()[0];
    }
}
