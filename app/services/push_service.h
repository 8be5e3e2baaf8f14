#pragma once

#include "core/async/serial_chain.h"
#include "core/async/shared.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaret {

class ApiClient;

// The system push platform. This build has none, so it offers no operation; the service holds it
// only so that a build with a push platform can add one.
class PushPlatform {
public:
    virtual ~PushPlatform() = default;
};

// The push integration of this build: no system push, only a status line for the settings screen.
// Lives as long as the chat engine.
class PushService {
public:
    explicit PushService(std::unique_ptr<PushPlatform> platform = nullptr);

    // Completes once the start-up of the push integration is done; later calls share the first
    // call's result.
    QCoro::Task<void> initialize();

    const std::string& statusText() const noexcept { return _statusText; }

    ApiClient* api() const { return _api.data(); }
    // Another client moves the generation on; the same one again changes nothing.
    void setApi(ApiClient* api);

    void setOnGroupHint(std::function<void(const std::string& groupId, bool notify)> callback) {
        _onGroupHint = std::move(callback);
    }
    const std::function<void(const std::string&, bool)>& onGroupHint() const noexcept { return _onGroupHint; }
    void setOnChanged(std::function<void()> callback) { _onChanged = std::move(callback); }

    // Queues the device's push registration; there is nothing to register in this build.
    QCoro::Task<void> retryRegistration();

    void dispose();
    bool isDisposed() const noexcept { return _disposed; }
    std::int64_t generation() const noexcept { return _generation; }

private:
    QCoro::Task<void> runInitialize();
    void setStatus(std::string text);

    std::unique_ptr<PushPlatform> _platform;
    bool _disposed = false;
    std::int64_t _generation = 0;
    std::string _statusText = "推送尚未配置";
    QPointer<ApiClient> _api;
    std::optional<Shared<void>> _initialization;
    SerialChain _serialTail;
    std::function<void(const std::string&, bool)> _onGroupHint;
    std::function<void()> _onChanged;
};

} // namespace lumaret
