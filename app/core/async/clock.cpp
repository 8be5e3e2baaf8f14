/*
 * Reads the real wall clock and steady clock in whole milliseconds. The steady value has an
 * unspecified origin, so only differences between readings mean anything.
 */
#include "core/async/clock.h"

#include <chrono>

namespace lumaret {

std::int64_t SystemClock::wallMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::monotonicMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace lumaret
