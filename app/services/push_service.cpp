/*
 * Reports a fixed status text in place of system push registration. initialize starts
 * runInitialize once and later calls wait on that same stored initialization. setApi and dispose
 * advance a generation counter, setStatus notifies _onChanged unless disposed, and retries queue a
 * task that does nothing on a serial tail.
 */
#include "services/push_service.h"

#include "services/api_client.h"

namespace lumaret {

namespace {

QCoro::Task<void> nothingToRegister() {
    co_return;
}

} // namespace

PushService::PushService(std::unique_ptr<PushPlatform> platform) : _platform(std::move(platform)) {}

QCoro::Task<void> PushService::initialize() {
    if (!_initialization) {
        _initialization.emplace(runInitialize());
    }
    return _initialization->wait();
}

QCoro::Task<void> PushService::runInitialize() {
    // No system push here, and no permission to ask for: only say so.
    setStatus("系统版暂不提供系统推送；保持应用运行可同步，退出后重开补收");
    co_return;
}

void PushService::setStatus(std::string text) {
    if (_disposed) {
        return;
    }
    _statusText = std::move(text);
    if (_onChanged) {
        _onChanged();
    }
}

void PushService::setApi(ApiClient* api) {
    // Setting the same client again keeps the generation unchanged.
    if (_api.data() == api) {
        return;
    }
    _api = api;
    ++_generation;
}

QCoro::Task<void> PushService::retryRegistration() {
    return _serialTail.run([]() { return nothingToRegister(); });
}

void PushService::dispose() {
    _disposed = true;
    ++_generation;
}

} // namespace lumaret
