#include "mesh/pipeline_teardowns.h"

#include <QCoreApplication>

#include <mutex>
#include <thread>
#include <utility>

namespace lumaret {

PipelineTeardowns& PipelineTeardowns::instance() {
    // Never destroyed: a stop that outlasts the exit wait still finds it.
    static PipelineTeardowns* const teardowns = new PipelineTeardowns();
    return *teardowns;
}

void PipelineTeardowns::start(std::function<void()> teardown) {
    {
        const std::lock_guard lock(_mutex);
        ++_running;
    }
    // Post routines run first in the application object's destructor, before the exit handlers.
    static std::once_flag exitWait;
    std::call_once(exitWait, [] { qAddPostRoutine([] { instance().waitForAll(kExitWait); }); });
    std::thread([this, work = std::move(teardown)]() {
        work();
        finished();
    }).detach();
}

void PipelineTeardowns::finished() {
    const std::lock_guard lock(_mutex);
    --_running;
    if (_running == 0) {
        _idle.notify_all();
    }
}

bool PipelineTeardowns::waitForAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    return _idle.wait_for(lock, limit, [this] { return _running == 0; });
}

} // namespace lumaret
