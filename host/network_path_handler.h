#pragma once

#include "host/path_monitor.h"

#include "services/messenger.h"

#include <QObject>

#include <cstdint>
#include <memory>

namespace lumaret::host {

inline constexpr const char* kNetworkPathChannel = "tarnwick/network_path";

// The stream handler of "tarnwick/network_path": every listen starts a fresh path monitor, and
// only the monitor of the current listening period may deliver. Updates reach the main thread
// through its event queue; `generation` moves on with every stop and every start, so an update
// queued by an earlier monitor is recognised there and dropped.
class NetworkPathHandler : public QObject {
    Q_OBJECT

public:
    explicit NetworkPathHandler(PathMonitorFactory monitors, QObject* parent = nullptr);
    ~NetworkPathHandler() override;

    void onListen(const ChannelValue& arguments, const EventSink& sink);
    void onCancel(const ChannelValue& arguments);

    // This handler as the messenger's stream handler; it must not outlive the handler.
    StreamHandler streamHandler();

    std::int64_t generation() const { return _generation; }
    bool monitoring() const { return _monitor != nullptr; }

private:
    void cancel();

    PathMonitorFactory _monitors;
    std::unique_ptr<PathMonitor> _monitor;
    std::int64_t _generation = 0;
};

} // namespace lumaret::host
