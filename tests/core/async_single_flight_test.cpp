/*
 * Checks SingleFlight keyed by string. run(key, factory) calls the factory only when nothing is in
 * flight for that key. Otherwise it returns the Shared handle of the work already running, and the
 * entry goes away when that work ends. Work that ends before its first suspension leaves no entry,
 * so the next run starts anew. Concurrent runs share one execution, and a failure reaches every
 * caller. After clear(), the old work ending does not remove the newer entry of the same key. Work
 * started by a SingleFlight that is then destroyed still delivers its result.
 */
#include "core/async/single_flight.h"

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
using lumaret::test::FakeTime;
using lumaret::test::Outcome;

namespace {

using Flight = SingleFlight<std::string, int>;

// The starts counter counts every call that really started work, which tells a joined run from a
// fresh one.
QCoro::Task<int> slowWork(std::shared_ptr<int> starts, TimerFactory* timers, int ms, int value) {
    ++*starts;
    co_await sleep(*timers, ms);
    co_return value;
}

QCoro::Task<int> slowFailure(std::shared_ptr<int> starts, TimerFactory* timers, int ms) {
    ++*starts;
    co_await sleep(*timers, ms);
    throw ApiException("同步失败");
}

QCoro::Task<int> failAtOnce(std::shared_ptr<int> starts) {
    ++*starts;
    throw ApiException("同步失败");
    co_return 0;
}

QCoro::Task<int> valueAtOnce(std::shared_ptr<int> starts) {
    ++*starts;
    co_return 3;
}

} // namespace

TEST(AsyncSingleFlight, WorkEndingBeforeItsFirstSuspensionLeavesNoEntry) {
    struct Case {
        const char* name;
        // Each call builds a new Factory bound to the same counter, so both runs of a case
        // increase one count.
        std::function<Flight::Factory(std::shared_ptr<int>)> factory;
        bool fails;
    };
    const Case cases[] = {
        {"coroutine throws at once", [](std::shared_ptr<int> s) { return [s] { return failAtOnce(s); }; },
         true},
        {"factory throws instead of returning a task",
         [](std::shared_ptr<int> s) {
             // This lambda uses no co_ keyword: the factory itself throws rather than returning a
             // failed task, after first counting the start.
             return [s]() -> QCoro::Task<int> {
                 ++*s;
                 throw StateError("no client");
             };
         },
         true},
        {"coroutine returns at once", [](std::shared_ptr<int> s) { return [s] { return valueAtOnce(s); }; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flight flight;
        auto starts = std::make_shared<int>(0);

        // No case suspends, so the work has ended before run() returns.
        Shared<int> first = flight.run("1:group", c.factory(starts));
        ASSERT_TRUE(first.isDone());
        EXPECT_EQ(first.hasFailed(), c.fails);
        // No entry is left behind, whether the work succeeded or failed.
        EXPECT_FALSE(flight.contains("1:group"));
        EXPECT_EQ(flight.size(), 0u);

        Shared<int> second = flight.run("1:group", c.factory(starts));
        // A count of 2 shows that the second run called the factory again instead of reusing the
        // ended work, and its handle differs from the first.
        EXPECT_EQ(*starts, 2);
        EXPECT_FALSE(second == first);
    }
}

TEST(AsyncSingleFlight, ConcurrentRunsOfOneKeyShareOneExecution) {
    FakeTime time;
    Flight flight;
    auto starts = std::make_shared<int>(0);
    const auto factory = [&] { return slowWork(starts, &time.timers, 100, 9); };

    Shared<int> first = flight.run("1:a", factory);
    Shared<int> second = flight.run("1:a", factory);
    Shared<int> other = flight.run("1:b", factory);
    EXPECT_EQ(*starts, 2); // one for "1:a", one for "1:b"
    // Equal handles mean that the two callers share one execution.
    EXPECT_TRUE(first == second);
    EXPECT_FALSE(first == other);
    EXPECT_TRUE(flight.contains("1:a"));

    auto a = std::make_shared<Outcome>();
    auto b = std::make_shared<Outcome>();
    collect(first, a);
    collect(second, b);
    time.runUntil([&] { return a->finished && b->finished; });
    EXPECT_EQ(a->value, 9);
    EXPECT_EQ(b->value, 9);
    // Both entries are removed once their work has ended.
    EXPECT_FALSE(flight.contains("1:a"));
    EXPECT_FALSE(flight.contains("1:b"));

    // After the end, the same key starts new work.
    Shared<int> again = flight.run("1:a", factory);
    EXPECT_EQ(*starts, 3);
    EXPECT_FALSE(again == first);
    // Lets the new work end before the test finishes.
    time.runUntil([&] { return again.isDone(); });
}

TEST(AsyncSingleFlight, FailureReachesEveryCallerAndClearsTheEntry) {
    FakeTime time;
    Flight flight;
    auto starts = std::make_shared<int>(0);
    const auto factory = [&] { return slowFailure(starts, &time.timers, 100); };

    auto a = std::make_shared<Outcome>();
    auto b = std::make_shared<Outcome>();
    collect(flight.run("k", factory), a);
    collect(flight.run("k", factory), b);
    EXPECT_EQ(*starts, 1);
    time.runUntil([&] { return a->finished && b->finished; });
    EXPECT_EQ(a->error, "同步失败");
    EXPECT_EQ(b->error, "同步失败");
    EXPECT_FALSE(flight.contains("k"));
}

TEST(AsyncSingleFlight, StaleWorkDoesNotRemoveNewerEntryOfTheSameKey) {
    FakeTime time;
    Flight flight;
    auto starts = std::make_shared<int>(0);

    Shared<int> old = flight.run("k", [&] { return slowWork(starts, &time.timers, 10, 1); });
    // clear() drops the entry while the old work is still sleeping, so the next run for "k" starts
    // new work.
    flight.clear();
    EXPECT_FALSE(flight.contains("k"));
    Shared<int> current = flight.run("k", [&] { return slowWork(starts, &time.timers, 50, 2); });
    EXPECT_EQ(*starts, 2);

    // At 10 ms only the old work ends; the current work needs 50 ms.
    time.timers.advance(10);
    drainEvents();
    ASSERT_TRUE(old.isDone());
    // The old work ending did not erase the entry that now belongs to the current work.
    EXPECT_TRUE(flight.contains("k"));
    // Still joined to the newer work rather than starting a third.
    EXPECT_TRUE(flight.run("k", [&] { return slowWork(starts, &time.timers, 50, 3); }) == current);
    EXPECT_EQ(*starts, 2);

    // 10 + 40 = 50 ms ends the current work, and only then does its entry go.
    time.timers.advance(40);
    drainEvents();
    EXPECT_EQ(current.result(), 2);
    EXPECT_FALSE(flight.contains("k"));
}

TEST(AsyncSingleFlight, WorkOutlivingTheFlightStillDelivers) {
    FakeTime time;
    auto starts = std::make_shared<int>(0);
    std::optional<Shared<int>> running;
    {
        Flight flight;
        // The handle is copied out of a scope that destroys the SingleFlight while the work still
        // sleeps.
        running = flight.run("k", [&] { return slowWork(starts, &time.timers, 10, 4); });
    }
    time.timers.advance(10);
    drainEvents();
    EXPECT_EQ(running->result(), 4);
}
