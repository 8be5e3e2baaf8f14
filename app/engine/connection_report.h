#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumaret {

// What the engine shows about the open group's live connection (signalling socket and peers).
struct ConnectionReport {
    bool signalingConnected = false;
    int direct = 0;
    int relay = 0;
    int connecting = 0;
    std::optional<std::int64_t> lastConnectMs;
    std::string summary = "尚未连接";

    // Nothing connected yet (no group open, or just opened).
    static ConnectionReport initial() { return {}; }
    // The connection was dropped on purpose and is being rebuilt.
    static ConnectionReport recovering() {
        ConnectionReport report;
        report.summary = "网络变化，正在恢复连接";
        return report;
    }

    bool operator==(const ConnectionReport&) const = default;
};

} // namespace lumaret
