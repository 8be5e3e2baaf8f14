/*
 * Checks Shared<T>, a handle over one task whose outcome, a value or an exception, is handed to
 * every awaiter. Waiters are attached through collect helpers that write into Outcome records.
 * After the producer ends, they are only resumed once drainEvents runs the event queue, not on the
 * producer's stack. Late joiners get the stored outcome at once. result() raises StateError while
 * the task runs and rethrows the stored exception after a failure. A wait() task keeps working
 * after its handle is destroyed, and the void variant delivers success or failure alike.
 */
#include "core/async/shared.h"

#include "core/async/timer_factory.h"
#include "core/errors.h"
#include "support/fake_time.h"
#include "support/run_task.h"
#include "support/shared_outcome.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using namespace lumaret;
using lumaret::test::collect;
using lumaret::test::drainEvents;
using lumaret::test::failAfter;
using lumaret::test::FakeTime;
using lumaret::test::Outcome;
using lumaret::test::valueAfter;

namespace {

// A void Shared yields nothing, so success is recorded as the value 0 and failure leaves value
// empty.
QCoro::Task<> collectVoid(Shared<void> shared, std::shared_ptr<Outcome> out) {
    try {
        co_await shared;
        out->value = 0;
    } catch (const std::exception& e) {
        out->error = e.what();
    }
    out->finished = true;
}

QCoro::Task<int> valueAtOnce(int value) {
    co_return value;
}

// The co_return makes this a coroutine that fails before its first suspension. The exception
// carries a message, the code "busy" and 503.
QCoro::Task<int> valueFailingAtOnce() {
    throw ApiException("服务暂时不可用", "busy", 503);
    co_return 0;
}

QCoro::Task<> voidAfter(TimerFactory* timers, int ms, bool fail) {
    co_await sleep(*timers, ms);
    if (fail) {
        throw CryptoError("closed");
    }
}

} // namespace

TEST(AsyncShared, EveryWaiterReceivesTheOutcomeThroughTheEventQueue) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failure" : "value");
        FakeTime time;
        Shared<int> shared(fails ? failAfter(&time.timers, 10) : valueAfter(&time.timers, 10, 42));
        auto first = std::make_shared<Outcome>();
        auto second = std::make_shared<Outcome>();
        collect(shared, first);
        collect(shared, second);
        EXPECT_FALSE(shared.isDone());

        // Advancing 10 ms ends the producer, so isDone turns true, but the waiters are still
        // queued.
        time.timers.advance(10);
        EXPECT_TRUE(shared.isDone());
        EXPECT_EQ(shared.hasFailed(), fails);
        // The producer has ended, but no waiter ran on its stack.
        EXPECT_FALSE(first->finished);
        EXPECT_FALSE(second->finished);

        // Running queued events is what resumes both waiters.
        drainEvents();
        for (const auto& out : {first, second}) {
            ASSERT_TRUE(out->finished);
            if (fails) {
                EXPECT_FALSE(out->value.has_value());
                EXPECT_EQ(out->error, "服务暂时不可用");
                EXPECT_EQ(out->code, "busy"); // the exception's own type reaches every waiter
            } else {
                EXPECT_EQ(out->value, 42);
                EXPECT_EQ(out->error, "");
            }
        }
    }
}

TEST(AsyncShared, WaiterJoiningAfterTheEndGetsTheOutcome) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<int>(TimerFactory*)> make;
        bool fails;
    };
    const Case cases[] = {
        {"returns before its first suspension", [](TimerFactory*) { return valueAtOnce(7); }, false},
        {"throws before its first suspension", [](TimerFactory*) { return valueFailingAtOnce(); }, true},
        {"returns after suspending", [](TimerFactory* t) { return valueAfter(t, 5, 7); }, false},
        {"throws after suspending", [](TimerFactory* t) { return failAfter(t, 5); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        Shared<int> shared(c.make(&time.timers));
        // Advancing 5 ms plus draining events ends all four kinds of task: two end before any
        // suspension and two after a 5 ms sleep.
        time.timers.advance(5);
        drainEvents();
        ASSERT_TRUE(shared.isDone());

        // Joining twice shows that the stored outcome is not used up by the first waiter.
        for (int i = 0; i < 2; ++i) {
            auto out = std::make_shared<Outcome>();
            collect(shared, out);
            // Nothing to wait for: the outcome is there at once.
            ASSERT_TRUE(out->finished);
            if (c.fails) {
                EXPECT_EQ(out->code, "busy");
                // result() rethrows the stored exception with its own type, ApiException.
                EXPECT_THROW(shared.result(), ApiException);
            } else {
                EXPECT_EQ(out->value, 7);
                EXPECT_EQ(shared.result(), 7);
            }
        }
    }
}

TEST(AsyncShared, ResultWhileRunningRaisesStateError) {
    FakeTime time;
    Shared<int> shared(valueAfter(&time.timers, 10, 1));
    // While the producer still sleeps, result() has nothing to return and raises StateError.
    EXPECT_THROW(shared.result(), StateError);
    time.timers.advance(10);
    EXPECT_EQ(shared.result(), 1);
}

TEST(AsyncShared, WaitTaskOutlivesTheHandle) {
    FakeTime time;
    std::optional<QCoro::Task<int>> waiting;
    {
        Shared<int> shared(valueAfter(&time.timers, 10, 5));
        // The task from wait() is taken inside the scope, so the Shared handle is destroyed before
        // the producer ends.
        waiting.emplace(shared.wait());
    }
    time.timers.advance(10);
    // The wait task still yields 5 after its handle is gone.
    EXPECT_EQ(test::runTask(std::move(*waiting), 1000), 5);
}

TEST(AsyncShared, VoidOutcomeReachesEveryWaiter) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failure" : "success");
        FakeTime time;
        Shared<void> shared(voidAfter(&time.timers, 10, fails));
        auto first = std::make_shared<Outcome>();
        auto second = std::make_shared<Outcome>();
        collectVoid(shared, first);
        collectVoid(shared, second);
        time.runUntil([&] { return first->finished && second->finished; });
        for (const auto& out : {first, second}) {
            ASSERT_TRUE(out->finished);
            EXPECT_EQ(out->value.has_value(), !fails);
            EXPECT_EQ(out->error, fails ? "closed" : "");
        }
        if (fails) {
            // The stored exception keeps its type, CryptoError, when result() rethrows it.
            EXPECT_THROW(shared.result(), CryptoError);
        } else {
            EXPECT_NO_THROW(shared.result());
        }
    }
}
