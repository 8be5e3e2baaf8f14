#pragma once

#include "host/netlink_path.h"
#include "host/path_monitor.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace lumaret::host {

// The kernel's side of RtnetlinkPathMonitor, replaceable by tests.
struct RtnetlinkPathMonitorOptions {
    // Reads both tables; none when the kernel could not be asked.
    std::function<std::optional<NetworkPath>()> readPath;
    // A non-blocking socket that becomes readable when links or routes change; -1 on failure.
    std::function<int()> openNotifications;
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds longestRetry{30000};
};

// Watches the kernel's links and routes over rtnetlink on a thread of its own. After every batch
// of link or route notifications it reads both tables afresh and reports when the path (whether
// it is usable, and through which links) differs from the last one reported. A read that fails,
// or a notification socket that cannot be opened, is tried again after a growing delay, so the
// current path is reported as soon as it can be read and no error ever reaches the listener.
class RtnetlinkPathMonitor : public PathMonitor {
public:
    using Options = RtnetlinkPathMonitorOptions;

    explicit RtnetlinkPathMonitor(PathUpdate onUpdate, Options options = {});
    ~RtnetlinkPathMonitor() override;

    static PathMonitorFactory factory();

private:
    void run();

    PathUpdate _onUpdate;
    Options _options;
    int _wake = -1; // eventfd that tells the thread to stop
    std::thread _thread;
};

} // namespace lumaret::host
