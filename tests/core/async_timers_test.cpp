/*
 * Checks the time pieces. FakeTimerFactory, used through FakeTime, is checked for ordering,
 * periodic timers, cancellation, timers scheduled from callbacks, refusal to advance from inside a
 * callback, and sleep. withTimeout is checked on fake timers, QtTimerFactory on the real event
 * loop, and the clocks on their own. The fake tests advance time by hand and read the fake clock
 * from inside callbacks, showing that each timer fires with the clock at its own due time. The
 * real-timer tests use runTask to spin the event loop until a sleep ends.
 */
#include "core/async/clock.h"
#include "core/async/fake_timer_factory.h"
#include "core/async/qt_timer_factory.h"
#include "core/async/timer_factory.h"
#include "core/async/with_timeout.h"

#include "core/errors.h"
#include "support/fake_time.h"
#include "support/run_task.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace lumaret;
using lumaret::test::failAfter;
using lumaret::test::FakeTime;
using lumaret::test::runTask;
using lumaret::test::valueAfter;

namespace {

using Fired = std::vector<std::pair<std::string, std::int64_t>>; // label, monotonic time

// Local variant of the outcome record that also notes whether the failure was a timeout.
struct Outcome {
    bool finished = false;
    std::optional<int> value;
    std::string error;
    bool timedOut = false;
};

// TimeoutError is caught first so a timeout is told apart from other failures; its text comes from
// message() rather than what().
QCoro::Task<> collect(QCoro::Task<int> task, std::shared_ptr<Outcome> out) {
    try {
        out->value = co_await task;
    } catch (const TimeoutError& e) {
        out->timedOut = true;
        out->error = e.message();
    } catch (const std::exception& e) {
        out->error = e.what();
    }
    out->finished = true;
}

// Returns a move-only value, so withTimeout is shown to pass along results that cannot be copied.
QCoro::Task<std::unique_ptr<int>> boxAfter(TimerFactory* timers, int ms) {
    co_await sleep(*timers, ms);
    co_return std::make_unique<int>(11);
}

QCoro::Task<int> valueAtOnce(int value) {
    co_return value;
}

QCoro::Task<> receiveBox(QCoro::Task<std::unique_ptr<int>> task, std::unique_ptr<int>* into) {
    *into = co_await task;
}

QCoro::Task<> markAfterSleep(TimerFactory* timers, int ms, std::shared_ptr<bool> woke) {
    co_await sleep(*timers, ms);
    *woke = true;
}

} // namespace

TEST(AsyncFakeTimers, FireInTimeOrderWithTheClockAtTheirDueTime) {
    FakeTime time;
    Fired fired;
    std::vector<std::unique_ptr<Timer>> timers;
    for (const auto& [label, ms] :
         std::vector<std::pair<std::string, int>>{{"30", 30}, {"10a", 10}, {"20", 20}, {"10b", 10}}) {
        timers.push_back(time.timers.singleShot(
            ms, [&, label = label] { fired.emplace_back(label, time.clock.monotonicMs()); }));
    }
    const std::int64_t wallBefore = time.clock.wallMs();

    time.timers.advance(25);
    // Timers due at the same time fire in the order they were scheduled, 10a before 10b; the 30 ms
    // timer is still pending at 25.
    EXPECT_EQ(fired, (Fired{{"10a", 10}, {"10b", 10}, {"20", 20}}));
    // The clock stops at the target of advance, 25, not at the last due time, 20, and wall time
    // moves by the same amount.
    EXPECT_EQ(time.clock.monotonicMs(), 25);
    EXPECT_EQ(time.clock.wallMs(), wallBefore + 25);
    // Index 1 is the fired single-shot 10a, now inactive; index 0 is the 30 ms timer, still
    // waiting.
    EXPECT_FALSE(timers[1]->active());
    EXPECT_TRUE(timers[0]->active());

    time.timers.advance(5);
    EXPECT_EQ(fired.back(), (std::pair<std::string, std::int64_t>{"30", 30}));
    EXPECT_EQ(time.timers.activeCount(), 0u);
}

TEST(AsyncFakeTimers, PeriodicRepeatsUntilCancelled) {
    FakeTime time;
    std::vector<std::int64_t> ticks;
    auto periodic = time.timers.periodic(100, [&] { ticks.push_back(time.clock.monotonicMs()); });
    time.timers.advance(350);
    // Advancing 350 ms fires at 100, 200 and 300; the tick at 400 is not reached.
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{100, 200, 300}));
    EXPECT_TRUE(periodic->active());
    periodic->cancel();
    EXPECT_FALSE(periodic->active());
    time.timers.advance(1000);
    EXPECT_EQ(ticks.size(), 3u);
}

TEST(AsyncFakeTimers, CancelledOrDestroyedTimersNeverFire) {
    enum class Stop { Cancel, Destroy, CancelInsideOwnCallback, DestroyInsideOwnCallback };
    for (const Stop stop :
         {Stop::Cancel, Stop::Destroy, Stop::CancelInsideOwnCallback, Stop::DestroyInsideOwnCallback}) {
        SCOPED_TRACE(static_cast<int>(stop));
        FakeTime time;
        int calls = 0;
        std::unique_ptr<Timer> timer;
        timer = time.timers.periodic(10, [&] {
            ++calls;
            if (stop == Stop::CancelInsideOwnCallback) {
                timer->cancel();
            } else if (stop == Stop::DestroyInsideOwnCallback) {
                // Destroying the timer while its own callback is running must stop it just as
                // cancel() does.
                timer.reset();
            }
        });
        if (stop == Stop::Cancel) {
            timer->cancel();
        } else if (stop == Stop::Destroy) {
            timer.reset();
        }
        time.timers.advance(100);
        const bool stoppedInside =
            stop == Stop::CancelInsideOwnCallback || stop == Stop::DestroyInsideOwnCallback;
        // Stopping before any advance means no call at all; stopping inside the callback allows
        // exactly the first call, at 10 ms.
        EXPECT_EQ(calls, stoppedInside ? 1 : 0);
        EXPECT_EQ(time.timers.activeCount(), 0u);
    }
}

TEST(AsyncFakeTimers, TimersScheduledByFiredTimersFireWithinTheSameStep) {
    FakeTime time;
    Fired fired;
    std::unique_ptr<Timer> second;
    std::unique_ptr<Timer> third;
    auto first = time.timers.singleShot(10, [&] {
        fired.emplace_back("first", time.clock.monotonicMs());
        // Scheduled at 10 with 15 ms, the second is due at 25, still inside advance(30), so it
        // fires in the same step.
        second = time.timers.singleShot(15, [&] {
            fired.emplace_back("second", time.clock.monotonicMs());
            // Scheduled at 25, the third is due at 40, beyond 30, so it waits for the next
            // advance.
            third =
                time.timers.singleShot(15, [&] { fired.emplace_back("third", time.clock.monotonicMs()); });
        });
    });
    time.timers.advance(30);
    EXPECT_EQ(fired, (Fired{{"first", 10}, {"second", 25}}));
    EXPECT_EQ(time.timers.nextDueMs(), 40);
    time.timers.advance(10);
    EXPECT_EQ(fired.back(), (std::pair<std::string, std::int64_t>{"third", 40}));
}

TEST(AsyncFakeTimers, AdvanceFromInsideACallbackIsRefused) {
    FakeTime time;
    bool refused = false;
    auto timer = time.timers.singleShot(1, [&] {
        try {
            // Advancing from inside a callback raises StateError, which the test catches and
            // records.
            time.timers.advance(1);
        } catch (const StateError&) {
            refused = true;
        }
    });
    time.timers.advance(1);
    EXPECT_TRUE(refused);
}

TEST(AsyncFakeTimers, SleepEndsExactlyAfterItsTime) {
    FakeTime time;
    auto woke = std::make_shared<bool>(false);
    markAfterSleep(&time.timers, 60'000, woke);
    // One millisecond short of the sleep, the coroutine has not woken.
    time.timers.advance(59'999);
    EXPECT_FALSE(*woke);
    time.timers.advance(1);
    EXPECT_TRUE(*woke);
    // Once the sleep is over, its timer no longer counts as active.
    EXPECT_EQ(time.timers.activeCount(), 0u);
}

TEST(AsyncWithTimeout, ResultFailureOrTimeout) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<int>(TimerFactory*)> make;
        std::optional<int> value;
        std::string error;
        bool timedOut;
    };
    // The limit is 5,000 ms: work ending at 4,999 is in time, while 5,001 is too late. An
    // already-finished task returns its value directly.
    const Case cases[] = {
        {"ends in time", [](TimerFactory* t) { return valueAfter(t, 4'999, 8); }, 8, "", false},
        {"fails in time", [](TimerFactory* t) { return failAfter(t, 100); }, std::nullopt, "服务暂时不可用",
         false},
        {"too slow", [](TimerFactory* t) { return valueAfter(t, 5'001, 8); }, std::nullopt, "操作超时", true},
        {"ended before the call", [](TimerFactory*) { return valueAtOnce(2); }, 2, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        auto out = std::make_shared<Outcome>();
        collect(withTimeout(c.make(&time.timers), 5'000, time.timers), out);
        // Advancing exactly to the limit must be enough for the timeout to fire.
        time.timers.advance(5'000);
        ASSERT_TRUE(out->finished);
        EXPECT_EQ(out->value, c.value);
        EXPECT_EQ(out->error, c.error);
        EXPECT_EQ(out->timedOut, c.timedOut);
        // The time limit's timer is gone once the call has ended.
        time.timers.advance(60'000);
        EXPECT_EQ(time.timers.activeCount(), 0u);
    }
}

TEST(AsyncWithTimeout, MoveOnlyResult) {
    FakeTime time;
    std::unique_ptr<int> box;
    // The 20 s limit is far beyond the 10 ms work, so the moved-out box must arrive.
    receiveBox(withTimeout(boxAfter(&time.timers, 10), 20'000, time.timers), &box);
    time.timers.advance(10);
    ASSERT_TRUE(box);
    EXPECT_EQ(*box, 11);
}

TEST(AsyncQtTimers, SingleShotPeriodicAndCancelOnTheEventLoop) {
    QtTimerFactory timers;
    int single = 0;
    int cancelled = 0;
    int ticks = 0;
    std::unique_ptr<Timer> periodic;
    auto once = timers.singleShot(5, [&] { ++single; });
    auto stopped = timers.singleShot(5, [&] { ++cancelled; });
    stopped->cancel();
    EXPECT_FALSE(stopped->active());
    periodic = timers.periodic(5, [&] {
        if (++ticks == 3) {
            periodic.reset(); // destroyed inside its own callback
        }
    });

    QElapsedTimer elapsed;
    elapsed.start();
    // The 60 ms sleep keeps the real event loop running while the 5 ms timers fire. The elapsed
    // check allows a few milliseconds of slack below 60.
    runTask(sleep(timers, 60), 2000);
    EXPECT_GE(elapsed.elapsed(), 55);
    EXPECT_EQ(single, 1);
    EXPECT_FALSE(once->active());
    EXPECT_EQ(cancelled, 0);
    // The periodic timer stopped at its third tick because it was destroyed inside that callback.
    EXPECT_EQ(ticks, 3);
}

TEST(AsyncQtTimers, WithTimeoutOnRealTimers) {
    QtTimerFactory timers;
    EXPECT_EQ(runTask(withTimeout(valueAfter(&timers, 5, 1), 1000, timers), 2000), 1);
    // 100 ms of work against a 20 ms limit times out and raises TimeoutError.
    EXPECT_THROW(runTask(withTimeout(valueAfter(&timers, 100, 1), 20, timers), 2000), TimeoutError);
    // The abandoned task still ends; its late result is dropped without harm.
    runTask(sleep(timers, 150), 2000);
}

TEST(AsyncClock, SystemClockReadsEpochMilliseconds) {
    SystemClock clock;
    // Wall time is expected to match Qt's epoch milliseconds to within one second.
    EXPECT_NEAR(static_cast<double>(clock.wallMs()), static_cast<double>(QDateTime::currentMSecsSinceEpoch()),
                1000.0);
    const std::int64_t before = clock.monotonicMs();
    EXPECT_GE(clock.monotonicMs(), before);

    // Tracing the calls: setWallMs moves wall time to 500, advance(-10) changes neither clock, and
    // advance(20) gives wall 520 and monotonic 20.
    FakeClock fake(1'000, 0);
    fake.setWallMs(500); // the user set the system time back
    fake.advance(-10);   // monotonic time never goes back
    fake.advance(20);
    EXPECT_EQ(fake.wallMs(), 520);
    EXPECT_EQ(fake.monotonicMs(), 20);
}
