#pragma once

#include <functional>
#include <memory>

namespace lumaret::host {

// A running monitor of the network path. It reports the current path soon after it starts and
// then every change, on a thread of its own; destroying it stops it, and once the destructor has
// returned no report runs any more.
class PathMonitor {
public:
    virtual ~PathMonitor() = default;
};

using PathUpdate = std::function<void(bool available)>;
using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>(PathUpdate onUpdate)>;

} // namespace lumaret::host
