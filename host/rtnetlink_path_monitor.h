#pragma once

#include "host/netlink_path.h"
#include "host/path_monitor.h"

#include <optional>
#include <thread>

namespace lumaret::host {

// Watches the kernel's links and routes over rtnetlink on a thread of its own. After every batch
// of link or route notifications it reads both tables afresh and reports when the path (whether
// it is usable, and through which links) differs from the last one reported.
class RtnetlinkPathMonitor : public PathMonitor {
public:
    explicit RtnetlinkPathMonitor(PathUpdate onUpdate);
    ~RtnetlinkPathMonitor() override;

    static PathMonitorFactory factory();

private:
    void run(int notifications);
    std::optional<NetworkPath> readPath();

    PathUpdate _onUpdate;
    int _wake = -1; // eventfd that tells the thread to stop
    std::thread _thread;
};

} // namespace lumaret::host
