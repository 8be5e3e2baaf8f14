/*
 * Drives test timers from a FakeClock. Each handle is an id into a queue that the factory and its
 * handles share, and advance walks that queue, firing due entries in order. A handle holds the
 * queue weakly, so cancelling it after the factory is gone does nothing. Periodic entries are
 * rescheduled before their callback runs. One-shot entries are removed first, so their callback
 * already sees itself as inactive.
 */
#include "core/async/fake_timer_factory.h"

#include "core/errors.h"

#include <algorithm>
#include <map>

namespace lumaret {

namespace detail {

struct FakeTimerQueue {
    struct Entry {
        std::int64_t dueMs;
        std::int64_t intervalMs; // 0 for a one-shot timer
        std::shared_ptr<std::function<void()>> callback;
    };
    std::map<std::uint64_t, Entry> entries; // by id, which grows with creation
    std::uint64_t lastId = 0;
};

} // namespace detail

namespace {

class FakeTimer final : public Timer {
public:
    FakeTimer(std::weak_ptr<detail::FakeTimerQueue> queue, std::uint64_t id)
        : _queue(std::move(queue)), _id(id) {}
    ~FakeTimer() override { cancel(); }

    void cancel() override {
        if (const auto queue = _queue.lock()) {
            queue->entries.erase(_id);
        }
    }

    bool active() const override {
        const auto queue = _queue.lock();
        return queue && queue->entries.contains(_id);
    }

private:
    std::weak_ptr<detail::FakeTimerQueue> _queue;
    std::uint64_t _id;
};

} // namespace

FakeTimerFactory::FakeTimerFactory(FakeClock& clock)
    : _clock(clock), _queue(std::make_shared<detail::FakeTimerQueue>()) {}

FakeTimerFactory::~FakeTimerFactory() = default;

std::unique_ptr<Timer> FakeTimerFactory::singleShot(std::int64_t ms, std::function<void()> callback) {
    // A negative delay clamps to 0, so the timer fires at the next advance, even advance(0).
    return add(std::max<std::int64_t>(ms, 0), 0, std::move(callback));
}

std::unique_ptr<Timer> FakeTimerFactory::periodic(std::int64_t intervalMs, std::function<void()> callback) {
    // At least 1 ms, so a periodic timer cannot fire endlessly within a single advance.
    const std::int64_t interval = std::max<std::int64_t>(intervalMs, 1);
    return add(interval, interval, std::move(callback));
}

std::unique_ptr<Timer> FakeTimerFactory::add(std::int64_t ms, std::int64_t intervalMs,
                                             std::function<void()> callback) {
    // Ids are never reused, so a stale handle cannot erase a newer timer. Because the map is
    // ordered, lowest id also means first created.
    const std::uint64_t id = ++_queue->lastId;
    _queue->entries.emplace(
        id, detail::FakeTimerQueue::Entry{_clock.monotonicMs() + ms, intervalMs,
                                          std::make_shared<std::function<void()>>(std::move(callback))});
    return std::make_unique<FakeTimer>(_queue, id);
}

void FakeTimerFactory::advance(std::int64_t ms) {
    if (_advancing) {
        throw StateError("FakeTimerFactory::advance called from a timer callback");
    }
    // The guard clears the flag even when a callback throws, so a failed advance does not lock the
    // factory.
    struct Advancing {
        bool& flag;
        explicit Advancing(bool& f) : flag(f) { flag = true; }
        ~Advancing() { flag = false; }
    } advancing(_advancing);

    // The target is fixed once. Timers that callbacks schedule fire only if they are due by then.
    // For example, advance(100) from 0 with a callback at 30 that schedules a 50 ms timer fires
    // that timer at 80, while a 90 ms timer would wait until 120.
    const std::int64_t target = _clock.monotonicMs() + std::max<std::int64_t>(ms, 0);
    auto& entries = _queue->entries;
    for (;;) {
        // Earliest due time first; among equal times the lowest id, i.e. the first created.
        auto next = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.dueMs <= target &&
                (next == entries.end() || it->second.dueMs < next->second.dueMs)) {
                next = it;
            }
        }
        if (next == entries.end()) {
            break;
        }
        _clock.advance(next->second.dueMs - _clock.monotonicMs());
        // The callback may cancel or destroy its own handle: hold the callable while it runs.
        const auto callback = next->second.callback;
        if (next->second.intervalMs > 0) {
            next->second.dueMs += next->second.intervalMs;
        } else {
            entries.erase(next);
        }
        (*callback)();
    }
    // After the last due timer, the clock moves to the full target even if nothing fired.
    _clock.advance(target - _clock.monotonicMs());
}

std::size_t FakeTimerFactory::activeCount() const {
    // Counts periodic timers plus one-shots that have not fired; cancelled and fired entries are
    // already erased.
    return _queue->entries.size();
}

std::optional<std::int64_t> FakeTimerFactory::nextDueMs() const {
    std::optional<std::int64_t> earliest;
    for (const auto& [id, entry] : _queue->entries) {
        if (!earliest || entry.dueMs < *earliest) {
            earliest = entry.dueMs;
        }
    }
    return earliest;
}

} // namespace lumaret
