/*
 * Checks that AppAppearance loads and saves the chosen palette through a secure store, with reads
 * and writes slowed on fake timers so each test decides what finishes first. The fixture builds
 * the fake clock, the timers driven by it, a SlowStore on those timers and the appearance object,
 * and it counts every changed signal. Tests start a task, advance fake time past the set delay,
 * then use runTask to run the task to its end so its result or exception can be seen.
 */
#include "ui/app_appearance.h"

#include "core/async/fake_timer_factory.h"
#include "core/async/spawn.h"

#include "support/memory_secure_store.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>

namespace lumaret {
namespace {

using test::drainEvents;
using test::MemorySecureStore;
using test::runTask;

// A keychain whose reads and writes take fake time, so tests decide what finishes first.
class SlowStore : public MemorySecureStore {
public:
    explicit SlowStore(TimerFactory& timers) : _timers(timers) {}

    // Waits readDelayMs of fake time before the stored read, so a load can be held open while a
    // select runs; zero skips the wait.
    QCoro::Task<std::optional<SecretBytes>> read(std::string name) override {
        if (readDelayMs > 0) {
            co_await sleep(_timers, readDelayMs);
        }
        co_return co_await MemorySecureStore::read(std::move(name));
    }
    QCoro::Task<> write(std::string name, SecretBytes value) override {
        // writesRunning counts writes from entry until their delay ends, and maxWritesRunning
        // keeps its peak. A peak of 1 shows that no two writes were waiting at once.
        ++writesRunning;
        maxWritesRunning = std::max(maxWritesRunning, writesRunning);
        if (writeDelayMs > 0) {
            co_await sleep(_timers, writeDelayMs);
        }
        --writesRunning;
        co_await MemorySecureStore::write(std::move(name), std::move(value));
    }

    std::int64_t readDelayMs = 0;
    std::int64_t writeDelayMs = 0;
    int writesRunning = 0;
    int maxWritesRunning = 0;

private:
    TimerFactory& _timers;
};

class AppAppearanceTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeTimerFactory timers{clock};
    // Members are built in declaration order, so clock and timers exist before the store that
    // keeps a reference to timers.
    std::shared_ptr<SlowStore> store = std::make_shared<SlowStore>(timers);
    AppAppearance appearance{store};
    int notified = 0;

    AppAppearanceTest() {
        // Counts changed signals for every test; tests compare it to the number of selects that
        // succeeded.
        QObject::connect(&appearance, &AppAppearance::changed, [this] { ++notified; });
    }
};

TEST_F(AppAppearanceTest, LoadTakesTheStoredLook) {
    // Each case loads into a fresh store. Unknown text, no entry and a failing read all leave the
    // warm look, and the failing read must not throw out of load.
    const struct {
        const char* name;
        std::optional<std::string> stored;
        bool failing;
        AppPalette expected;
    } cases[] = {
        {"black", "black", false, AppPalette::black},
        {"warm", "warm", false, AppPalette::warm},
        {"unknown text", "dark", false, AppPalette::warm},
        {"absent", std::nullopt, false, AppPalette::warm},
        {"unreadable keychain", "black", true, AppPalette::warm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseStore = std::make_shared<MemorySecureStore>();
        if (c.stored) {
            caseStore->setText(secure_names::kAppearance, *c.stored);
        }
        if (c.failing) {
            caseStore->failWith = "keyring locked";
        }
        AppAppearance loaded(caseStore);
        EXPECT_NO_THROW(runTask(loaded.load()));
        EXPECT_EQ(loaded.palette(), c.expected);
    }
}

TEST_F(AppAppearanceTest, ChoiceMadeBeforeASlowLoadIsNotOverridden) {
    store->setText(secure_names::kAppearance, "warm");
    store->readDelayMs = 500;
    // The load is held at its 500 ms read while select writes black. When the read ends and
    // returns the old warm text, both the palette and the stored text must stay black.
    auto load = appearance.load();
    runTask(appearance.select(AppPalette::black));
    EXPECT_EQ(appearance.palette(), AppPalette::black);
    timers.advance(500);
    runTask(std::move(load));
    EXPECT_EQ(appearance.palette(), AppPalette::black);
    EXPECT_EQ(store->text(secure_names::kAppearance), "black");
}

TEST_F(AppAppearanceTest, PaletteChangesOnlyAfterTheWriteSucceeded) {
    store->writeDelayMs = 100;
    // The write is held for 100 ms, so the palette and the signal count must not move until it
    // ends.
    auto selecting = appearance.select(AppPalette::black);
    EXPECT_EQ(appearance.palette(), AppPalette::warm);
    EXPECT_EQ(notified, 0);
    timers.advance(100);
    runTask(std::move(selecting));
    EXPECT_EQ(appearance.palette(), AppPalette::black);
    EXPECT_EQ(notified, 1);
}

TEST_F(AppAppearanceTest, WritesRunOneAfterAnotherAndTheLastWins) {
    store->writeDelayMs = 100;
    // Three selects start at once. On each loop turn, drainEvents lets the next queued write begin
    // and then its 100 ms delay is released, so three turns finish all three writes in turn. The
    // last choice, black, is the one kept, and each select signals once.
    auto first = appearance.select(AppPalette::black);
    auto second = appearance.select(AppPalette::warm);
    auto third = appearance.select(AppPalette::black);
    for (int i = 0; i < 3; ++i) {
        drainEvents();
        timers.advance(100);
    }
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(third));
    EXPECT_EQ(store->maxWritesRunning, 1);
    EXPECT_EQ(appearance.palette(), AppPalette::black);
    EXPECT_EQ(store->text(secure_names::kAppearance), "black");
    EXPECT_EQ(notified, 3);
}

TEST_F(AppAppearanceTest, FailedWriteFailsTheCallKeepsTheLookAndDoesNotBlockTheNext) {
    store->failWith = "keyring locked";
    // The failing store makes select throw SecureStoreError through runTask, with no change of
    // look and no signal. Once the failure is cleared, a new select still goes through.
    EXPECT_THROW(runTask(appearance.select(AppPalette::black)), SecureStoreError);
    EXPECT_EQ(appearance.palette(), AppPalette::warm);
    EXPECT_EQ(notified, 0);
    store->failWith.reset();
    runTask(appearance.select(AppPalette::black));
    EXPECT_EQ(appearance.palette(), AppPalette::black);
}

TEST_F(AppAppearanceTest, NothingChangesAfterDispose) {
    store->setText(secure_names::kAppearance, "black");
    store->readDelayMs = 100;
    store->writeDelayMs = 100;
    auto load = appearance.load();
    // dispose is called while the load waits on its read, so the black it then reads must not be
    // taken. A later select also changes nothing and signals nothing.
    appearance.dispose();
    timers.advance(100);
    runTask(std::move(load));
    EXPECT_EQ(appearance.palette(), AppPalette::warm);

    auto select = appearance.select(AppPalette::black);
    timers.advance(100);
    runTask(std::move(select));
    EXPECT_EQ(appearance.palette(), AppPalette::warm);
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(appearance.disposed());
}

TEST(AppAppearanceLifetime, WriteEndingAfterTheObjectIsGoneTouchesNothing) {
    FakeClock clock;
    FakeTimerFactory timers{clock};
    auto store = std::make_shared<SlowStore>(timers);
    store->writeDelayMs = 100;
    auto appearance = std::make_unique<AppAppearance>(store);
    // The select is spawned and the object destroyed while its write waits. The write still lands
    // in the store after the delay, and its end must run without the object.
    spawn(appearance->select(AppPalette::black), [](std::exception_ptr) {});
    appearance.reset();
    timers.advance(100);
    drainEvents();
    EXPECT_EQ(store->text(secure_names::kAppearance), "black");
}

TEST(AppAppearanceFallback, StaysWarmAndIsOneInstance) {
    // fallback returns the same object on every call, and that object has the warm look.
    EXPECT_EQ(&AppAppearance::fallback(), &AppAppearance::fallback());
    EXPECT_EQ(AppAppearance::fallback().palette(), AppPalette::warm);
}

} // namespace
} // namespace lumaret
