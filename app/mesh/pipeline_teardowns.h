#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace lumaret {

// Runs the stops of GStreamer pipelines on threads of their own and keeps the process from
// finishing while one is still running. A pipeline that is still stopping when the exit handlers
// run calls into libraries they have already cleaned up (OpenSSL for DTLS) and crashes the
// process, so the application object's destruction waits for the stops in flight, up to a limit.
class PipelineTeardowns {
public:
    // How long the end of the application waits for stops still running.
    static constexpr std::chrono::milliseconds kExitWait{5000};

    static PipelineTeardowns& instance();

    // Runs `teardown` on a thread of its own.
    void start(std::function<void()> teardown);

    // Waits until no stop is running, at most `limit`; true when none is left.
    bool waitForAll(std::chrono::milliseconds limit);

private:
    void finished();

    std::mutex _mutex;
    std::condition_variable _idle;
    std::size_t _running = 0;
};

} // namespace lumaret
