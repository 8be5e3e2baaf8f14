#include "voice/paced_input.h"

#include "support/fake_time.h"
#include "support/task_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumaret {
namespace {

constexpr std::size_t kBytesPerMs = 32; // 16 kHz mono, 16-bit

using MsAt = std::function<std::int64_t(std::int64_t)>;

// A device as the pacer reads it: it holds the audio `available(now)` says it has made readable
// by then (in ms, counted from the start), less what was read, and reports as its position the
// audio `recorded(now)` says it has recorded by then (readable or not). Every byte carries its
// place in the recording, so what is handed on can be checked for order and gaps.
struct PacedRig {
    test::FakeTime time;
    MsAt available;
    MsAt recorded;
    std::size_t made = 0;
    Bytes device;
    std::size_t read = 0;
    VoiceChunkStreamPtr out = std::make_shared<VoiceChunkStream>();
    Bytes handed;
    std::unique_ptr<PacedInput> paced;

    PacedRig(MsAt availableMs, MsAt recordedMs)
        : available(std::move(availableMs)), recorded(std::move(recordedMs)) {
        paced = std::make_unique<PacedInput>(
            [this](std::uint8_t* into, std::size_t capacity) {
                const std::size_t count = std::min(capacity, device.size() - read);
                if (count > 0) {
                    std::memcpy(into, device.data() + read, count);
                    read += count;
                }
                return count;
            },
            [this] {
                return static_cast<std::size_t>(std::max<std::int64_t>(recorded(now()), 0)) * kBytesPerMs;
            },
            out, 2, 16000, std::shared_ptr<Clock>(&time.clock, [](Clock*) {}),
            std::shared_ptr<TimerFactory>(&time.timers, [](TimerFactory*) {}));
        VoiceChunkStream::Handlers handlers;
        handlers.data = [this](ByteView chunk) { handed.insert(handed.end(), chunk.begin(), chunk.end()); };
        out->listen(std::move(handlers));
        makeAvailable();
        paced->start();
    }

    std::int64_t now() const { return time.clock.monotonicMs(); }
    void makeAvailable() {
        const auto target =
            static_cast<std::size_t>(std::max<std::int64_t>(available(now()), 0)) * kBytesPerMs;
        for (; made < target; ++made) {
            device.push_back(static_cast<std::uint8_t>(made * 7 % 251));
        }
    }
    // Moves time on in steps of 5 ms, the device making its audio available on the way.
    void advanceTo(std::int64_t ms, const std::function<bool()>& until = {}) {
        while (now() < ms && !(until && until())) {
            time.timers.advance(5);
            makeAvailable();
            test::drainEvents();
        }
    }
    bool handedInOrder() const {
        for (std::size_t i = 0; i < handed.size(); ++i) {
            if (handed[i] != static_cast<std::uint8_t>(i * 7 % 251)) {
                return false;
            }
        }
        return true;
    }
};

TEST(PacedInput, HandsOnWhatWasRecordedUpToTheMomentOfStopWhateverFragmentsTheDeviceUses) {
    const MsAt inRealTime = [](std::int64_t t) { return t; };
    struct Case {
        const char* name;
        MsAt availableMs;
        MsAt recordedMs;                 // the device's own position
        std::int64_t handedBeforeStopMs; // handed on by the stop at 1300 ms, at least
        std::int64_t keptMs;
        std::int64_t drainedByMs; // when the stop at 1300 ms completes, at the latest
    };
    const std::vector<Case> cases = {
        // Two-second blocks handed over ahead of time, like PulseAudio's tone source, which also
        // counts them as recorded. Handed on in small steps, not the device's blocks: the timer
        // moves with the time, and the end is the moment of stop, not the end of the block.
        {"renders ahead", [](std::int64_t t) { return (t / 2000 + 1) * 2000; },
         [](std::int64_t t) { return (t / 2000 + 1) * 2000; }, 1300 - PacedInput::kPollMs, 1300, 1300},
        // 100 ms fragments that become readable 60 ms after their end: the stop drains the last.
        {"late fragments", [](std::int64_t t) { return (std::max<std::int64_t>(t - 60, 0) / 100) * 100; },
         inRealTime, 1200, 1300, 1360 + PacedInput::kPollMs},
        // Two-second fragments arriving after their end: the drain gives up at its limit.
        {"two-second fragments", [](std::int64_t t) { return (t / 2000) * 2000; }, inRealTime, 0, 0,
         1300 + PacedInput::kDrainLimitMs},
        // Falls silent after one second (the system took the device): it has recorded nothing
        // since, so there is nothing to wait for.
        {"falls silent", [](std::int64_t t) { return std::min<std::int64_t>(t, 1000); },
         [](std::int64_t t) { return std::min<std::int64_t>(t, 1000); }, 1000, 1000, 1300},
        // Suspended from 600 to 900 ms, then records again: at the stop it has recorded 1000 ms.
        // What it records after the stop does not fill the 300 ms it missed.
        {"a device that pauses and then resumes",
         [](std::int64_t t) { return t < 600   ? t
                                     : t < 900 ? 600
                                               : t - 300; },
         [](std::int64_t t) { return t < 600   ? t
                                     : t < 900 ? 600
                                               : t - 300; }, 1000 - PacedInput::kPollMs,
         1000, 1300},
        // The same pause on a device whose position cannot be read: what it delivered counts.
        {"pauses, no position", [](std::int64_t t) { return t < 600   ? t
                                                            : t < 900 ? 600
                                                                      : t - 300; },
         [](std::int64_t) { return 0; }, 1000 - PacedInput::kPollMs, 1000, 1300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacedRig rig(c.availableMs, c.recordedMs);
        bool neverAhead = true;
        for (std::int64_t t = 100; t <= 1300; t += 100) {
            rig.advanceTo(t);
            neverAhead = neverAhead && rig.handed.size() <= static_cast<std::size_t>(t) * kBytesPerMs;
        }
        EXPECT_TRUE(neverAhead) << "audio was handed on before its time";
        EXPECT_GE(rig.handed.size(), static_cast<std::size_t>(c.handedBeforeStopMs) * kBytesPerMs);

        auto stopped = test::start(rig.paced->stop());
        test::drainEvents();
        rig.advanceTo(5000, [&] { return stopped.isDone(); });
        ASSERT_TRUE(stopped.isDone());
        EXPECT_LE(rig.now(), c.drainedByMs);
        EXPECT_EQ(rig.handed.size(), static_cast<std::size_t>(c.keptMs) * kBytesPerMs);
        EXPECT_TRUE(rig.handedInOrder());

        // Nothing recorded after the stop goes on, and nothing keeps polling.
        rig.advanceTo(rig.now() + 3000);
        EXPECT_EQ(rig.handed.size(), static_cast<std::size_t>(c.keptMs) * kBytesPerMs);
        EXPECT_EQ(rig.time.timers.activeCount(), 0U);
    }
}

TEST(PacedInput, AbandoningEndsADrainAtOnceAndHandsNothingMoreOn) {
    PacedRig rig([](std::int64_t t) { return (t / 2000) * 2000; }, [](std::int64_t t) { return t; });
    rig.advanceTo(2500);
    const std::size_t before = rig.handed.size();
    EXPECT_EQ(before, 2000 * kBytesPerMs);
    auto stopped = test::start(rig.paced->stop());
    test::drainEvents();
    EXPECT_FALSE(stopped.isDone());
    rig.paced->abandon();
    test::drainEvents();
    EXPECT_TRUE(stopped.isDone());
    rig.advanceTo(5000);
    EXPECT_EQ(rig.handed.size(), before);
    EXPECT_EQ(rig.time.timers.activeCount(), 0U);
}

} // namespace
} // namespace lumaret
