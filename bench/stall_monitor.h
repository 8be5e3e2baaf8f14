#pragma once

// The longest main-thread stall during a stretch of work, for the benchmarks that report it.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace lumaret::bench {

// The longest the main thread went without turning its event loop between `start` and `stop`: a
// precise 1 ms timer notes the gap between its consecutive firings.
class StallMonitor {
public:
    StallMonitor() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            _longestNs = std::max(_longestNs, now - _lastNs);
            _lastNs = now;
        });
    }

    void start() {
        _clock.start();
        _lastNs = 0;
        _timer.start();
    }
    void stop() {
        _longestNs = std::max(_longestNs, _clock.nsecsElapsed() - _lastNs);
        _timer.stop();
    }
    void reset() { _longestNs = 0; }
    double longestMs() const { return static_cast<double>(_longestNs) / 1e6; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastNs = 0;
    qint64 _longestNs = 0;
};

} // namespace lumaret::bench
