/*
 * Checks that SerialChain runs the task of each callable given to run() only after the previous
 * one has ended, in the order of submission. Every piece writes "start" and "end" entries into a
 * shared log, so any overlap between pieces would show up as interleaved entries. FakeTime drives
 * the sleeps. The failure cases check that an exception reaches only the caller of the failing
 * piece while later pieces still run. The exception can come after a suspension, before the first
 * suspension, or from the callable itself. The last test checks that a piece whose task nobody
 * awaits still holds its place in the queue.
 */
#include "core/async/serial_chain.h"

#include "core/async/timer_factory.h"
#include "core/errors.h"
#include "support/fake_time.h"
#include "support/shared_outcome.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace lumaret;
using lumaret::test::collect;
using lumaret::test::FakeTime;
using lumaret::test::Outcome;

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// Logging around the sleep makes each piece's span visible. Each piece returns its own value, so
// the test can match a result to its caller.
QCoro::Task<int> logged(Log log, TimerFactory* timers, std::string name, int ms, int value) {
    log->push_back("start " + name);
    co_await sleep(*timers, ms);
    log->push_back("end " + name);
    co_return value;
}

QCoro::Task<int> failsAfterSuspending(Log log, TimerFactory* timers) {
    log->push_back("start failing");
    co_await sleep(*timers, 5);
    throw ApiException("发送失败");
}

// The co_return makes this a coroutine, so the throw happens inside the coroutine body and never
// reaches co_return.
QCoro::Task<int> failsAtOnce(Log log) {
    log->push_back("start failing");
    throw ApiException("发送失败");
    co_return 0;
}

} // namespace

TEST(AsyncSerialChain, RunsWorkOneAfterAnotherInOrder) {
    FakeTime time;
    SerialChain chain;
    auto log = std::make_shared<std::vector<std::string>>();
    std::vector<std::shared_ptr<Outcome>> outs;
    // The first piece is the slowest: without the chain, the later ones would finish first.
    const int durations[] = {30, 10, 20};
    // The lambda copies i because the loop variable changes, while log, time and durations are
    // captured by reference and outlive every piece.
    for (int i = 0; i < 3; ++i) {
        outs.push_back(std::make_shared<Outcome>());
        collect(
            chain.run([&, i] { return logged(log, &time.timers, std::to_string(i), durations[i], 100 + i); }),
            outs.back());
    }
    // An idle chain starts its first piece at once; the others wait.
    EXPECT_EQ(*log, (std::vector<std::string>{"start 0"}));

    // Waiting for the last piece is enough, because the chain cannot finish it before the earlier
    // ones.
    time.runUntil([&] { return outs.back()->finished; });
    EXPECT_EQ(*log, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outs[i]->value, 100 + i);
    }
    // 30 + 10 + 20 ms of work, one piece after another.
    EXPECT_GE(time.clock.monotonicMs(), 60);
}

TEST(AsyncSerialChain, FailureReachesItsCallerOnlyAndTheChainGoesOn) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<int>(Log, TimerFactory*)> failing;
    };
    const Case cases[] = {
        {"fails after suspending", [](Log log, TimerFactory* t) { return failsAfterSuspending(log, t); }},
        {"fails before its first suspension", [](Log log, TimerFactory*) { return failsAtOnce(log); }},
        {"callable throws instead of returning a task",
         [](Log log, TimerFactory*) -> QCoro::Task<int> {
             log->push_back("start failing");
             throw ApiException("发送失败");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        SerialChain chain;
        auto log = std::make_shared<std::vector<std::string>>();
        auto before = std::make_shared<Outcome>();
        auto failing = std::make_shared<Outcome>();
        auto after = std::make_shared<Outcome>();
        collect(chain.run([&] { return logged(log, &time.timers, "before", 10, 1); }), before);
        collect(chain.run([&] { return c.failing(log, &time.timers); }), failing);
        // Queued behind the failing piece, so its success shows that the chain was not stuck by
        // the exception.
        collect(chain.run([&] { return logged(log, &time.timers, "after", 10, 2); }), after);

        time.runUntil([&] { return after->finished; });
        EXPECT_EQ(before->value, 1);
        ASSERT_TRUE(failing->finished);
        // The failing caller gets only the error, with no value.
        EXPECT_FALSE(failing->value.has_value());
        EXPECT_EQ(failing->error, "发送失败");
        EXPECT_EQ(after->value, 2);
        // The failing piece logs only its start; "start after" comes right after it, so the chain
        // moves on as soon as the failure ends the piece.
        EXPECT_EQ(*log, (std::vector<std::string>{"start before", "end before", "start failing",
                                                  "start after", "end after"}));
    }
}

TEST(AsyncSerialChain, DroppedResultStillKeepsItsPlace) {
    FakeTime time;
    SerialChain chain;
    auto log = std::make_shared<std::vector<std::string>>();
    // Nobody awaits the first piece; the second must still wait for it.
    (void)chain.run([&] { return logged(log, &time.timers, "unawaited", 20, 0); });
    auto out = std::make_shared<Outcome>();
    collect(chain.run([&] { return logged(log, &time.timers, "awaited", 1, 5); }), out);

    time.runUntil([&] { return out->finished; });
    EXPECT_EQ(out->value, 5);
    EXPECT_EQ(*log,
              (std::vector<std::string>{"start unawaited", "end unawaited", "start awaited", "end awaited"}));
}
