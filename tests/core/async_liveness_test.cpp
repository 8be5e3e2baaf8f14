/*
 * Checks that a coroutine suspended on behalf of an owner tests two things when it resumes: a
 * LifeGuard taken from the owner's LifeToken, and a ticket from the owner's Generation. It touches
 * the owner only when both still hold. The table test starts one operation per case and changes
 * the owner while the operation sleeps: it destroys the owner, invalidates its token or moves its
 * generation on. Fake time is then advanced past the sleep and the recorded answers are compared.
 * A second test pins down Generation numbering and the defaults of an empty ticket and an empty
 * guard.
 */
#include "core/async/generation.h"
#include "core/async/life_token.h"

#include "core/async/timer_factory.h"
#include "support/fake_time.h"

#include <gtest/gtest.h>

#include <memory>

using namespace lumaret;
using lumaret::test::FakeTime;

namespace {

struct Owner {
    LifeToken life;
    Generation generation;
    int touched = 0;
};

// Filled in by the coroutine after it resumes, so the test can read what the operation saw even
// when the owner is gone.
struct Seen {
    bool resumed = false;
    bool ownerAlive = false;
    bool current = false;
};

// The pattern every long-running operation follows: take a guard and a ticket, and after the
// suspension touch the owner only when both still hold.
QCoro::Task<> operation(Owner* owner, TimerFactory* timers, std::shared_ptr<Seen> seen) {
    // Guard and ticket are taken before the suspension, so they reflect the owner as it was when
    // the work began.
    const LifeGuard guard = owner->life.guard();
    const Generation::Ticket ticket = owner->generation.ticket();
    co_await sleep(*timers, 100);
    seen->resumed = true;
    seen->ownerAlive = guard.alive();
    seen->current = ticket.stillCurrent();
    if (seen->ownerAlive && seen->current) {
        ++owner->touched;
    }
}

} // namespace

TEST(AsyncLiveness, GuardsAndTicketsStopWorkOfAGoneOrMovedOnOwner) {
    enum class Change { None, Destroy, Invalidate, NextGeneration };
    struct Case {
        const char* name;
        Change change;
        bool alive;
        bool current;
    };
    // Each kind of change is expected to break its own check. Destroying the owner breaks both,
    // invalidating breaks only the guard, and next() breaks only the ticket.
    const Case cases[] = {
        {"owner unchanged", Change::None, true, true},
        {"owner destroyed", Change::Destroy, false, false},
        {"owner disposed", Change::Invalidate, false, true},
        {"generation moved on", Change::NextGeneration, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        auto owner = std::make_unique<Owner>();
        // Held in a shared_ptr that the coroutine also keeps, so the record survives the Destroy
        // case.
        auto seen = std::make_shared<Seen>();
        // Nothing awaits the returned task. Advancing the timers is what resumes it after the
        // change below.
        operation(owner.get(), &time.timers, seen);

        switch (c.change) {
        case Change::None:
            break;
        case Change::Destroy:
            owner.reset();
            break;
        case Change::Invalidate:
            owner->life.invalidate();
            break;
        case Change::NextGeneration:
            owner->generation.next();
            break;
        }
        time.timers.advance(100);
        ASSERT_TRUE(seen->resumed);
        EXPECT_EQ(seen->ownerAlive, c.alive);
        EXPECT_EQ(seen->current, c.current);
        // In the Destroy case there is no owner left to read. Otherwise touched is 1 only when
        // both checks held; for example, the Invalidate case expects 0.
        if (owner) {
            EXPECT_EQ(owner->touched, c.alive && c.current ? 1 : 0);
        }
    }
}

TEST(AsyncLiveness, GenerationCountsFromZeroAndTicketsFollowIt) {
    Generation generation;
    EXPECT_EQ(generation.current(), 0u);
    const auto first = generation.ticket();
    EXPECT_TRUE(first.stillCurrent());
    // next() returns the new value, 1, and the ticket taken at 0 turns stale.
    EXPECT_EQ(generation.next(), 1u);
    EXPECT_EQ(generation.current(), 1u);
    EXPECT_FALSE(first.stillCurrent());
    const auto second = generation.ticket();
    EXPECT_EQ(second.value(), 1u);
    EXPECT_TRUE(second.stillCurrent());

    // A default-constructed ticket is never current and a default guard is never alive.
    EXPECT_FALSE(Generation::Ticket().stillCurrent());
    EXPECT_FALSE(LifeGuard().alive());
    LifeToken token;
    token.invalidate();
    EXPECT_FALSE(token.guard().alive()); // a guard taken after dispose is dead too
}
