/*
 * Wraps one heap QTimer per handle and forwards its timeout to the stored callback. It takes care
 * of a handle destroyed from inside that callback: fire marks the handle as firing and checks a
 * weak view of a per-handle flag afterwards, and the destructor then defers deleting the QTimer to
 * the event loop.
 */
#include "core/async/qt_timer_factory.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace lumaret {

namespace {

int toTimerInterval(std::int64_t ms, std::int64_t minimum) {
    // QTimer takes an int. For example, 5'000'000'000 ms becomes INT_MAX, and -5 becomes 0 for a
    // single shot or 1 for a periodic timer.
    return static_cast<int>(std::clamp<std::int64_t>(ms, minimum, INT_MAX));
}

class QtTimer final : public Timer {
public:
    QtTimer(std::int64_t ms, bool periodic, std::function<void()> callback)
        : _timer(new QTimer), _callback(std::make_shared<std::function<void()>>(std::move(callback))) {
        _timer->setSingleShot(!periodic);
        _timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(_timer, &QTimer::timeout, _timer, [this]() { fire(); });
        _timer->start(toTimerInterval(ms, periodic ? 1 : 0));
    }

    ~QtTimer() override {
        cancel();
        // Disconnecting first means a timeout still pending cannot call fire on a destroyed
        // handle.
        QObject::disconnect(_timer, nullptr, nullptr, nullptr);
        if (_firing) {
            // Destroyed from inside its own timeout signal: the QTimer may not be deleted yet.
            _timer->deleteLater();
        } else {
            delete _timer;
        }
    }

    void cancel() override {
        _timer->stop();
        _cancelled = true;
    }

    bool active() const override { return !_cancelled && _timer->isActive(); }

private:
    void fire() {
        // cancel sets this flag, so a timeout that still arrives after stop() does nothing.
        if (_cancelled) {
            return;
        }
        // The callback may destroy this handle: keep the callable alive and touch no member after
        // it returns unless the handle survived.
        const auto callback = _callback;
        const std::weak_ptr<int> survived = _alive;
        _firing = true;
        (*callback)();
        // _alive dies with the handle, so an expired weak pointer means the members are gone and
        // must not be written.
        if (!survived.expired()) {
            _firing = false;
        }
    }

    QTimer* _timer;
    std::shared_ptr<std::function<void()>> _callback;
    bool _firing = false;
    bool _cancelled = false;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace

std::unique_ptr<Timer> QtTimerFactory::singleShot(std::int64_t ms, std::function<void()> callback) {
    return std::make_unique<QtTimer>(ms, false, std::move(callback));
}

std::unique_ptr<Timer> QtTimerFactory::periodic(std::int64_t intervalMs, std::function<void()> callback) {
    return std::make_unique<QtTimer>(intervalMs, true, std::move(callback));
}

} // namespace lumaret
