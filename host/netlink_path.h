#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lumaret::host {

// One network interface as rtnetlink describes it.
struct NetlinkLink {
    int index = 0;
    unsigned flags = 0; // IFF_* flags

    bool operator==(const NetlinkLink&) const = default;
};

// One default route (destination prefix length 0) and the interfaces it leaves through.
struct NetlinkDefaultRoute {
    std::vector<int> interfaces;

    bool operator==(const NetlinkDefaultRoute&) const = default;
};

// The network path as the monitor reports it: usable when some default route leaves through an
// interface that is up, running and not a loopback. `interfaces` (sorted) tells paths apart
// that are both usable, so a switch from one link to another is a change too.
struct NetworkPath {
    bool available = false;
    std::vector<int> interfaces;

    bool operator==(const NetworkPath&) const = default;
};

// Collects the links and default routes of the replies to one rtnetlink dump request.
class NetlinkDump {
public:
    enum class Progress { more, done, failed };

    // Reads one buffer of netlink messages. `done` once NLMSG_DONE arrived, `failed` on an
    // NLMSG_ERROR with an error code or a malformed message.
    Progress feed(std::span<const std::byte> buffer);

    const std::vector<NetlinkLink>& links() const { return _links; }
    const std::vector<NetlinkDefaultRoute>& routes() const { return _routes; }

private:
    std::vector<NetlinkLink> _links;
    std::vector<NetlinkDefaultRoute> _routes;
};

NetworkPath decidePath(const std::vector<NetlinkLink>& links, const std::vector<NetlinkDefaultRoute>& routes);

} // namespace lumaret::host
