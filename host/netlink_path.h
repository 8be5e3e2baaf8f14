#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumaret::host {

// One network interface as rtnetlink describes it.
struct NetlinkLink {
    int index = 0;
    unsigned flags = 0; // IFF_* flags

    bool operator==(const NetlinkLink&) const = default;
};

// One default route (destination prefix length 0): the interfaces it leaves through, given
// directly or by the ID of a shared next-hop object.
struct NetlinkDefaultRoute {
    std::vector<int> interfaces;
    std::vector<std::uint32_t> nexthops;

    bool operator==(const NetlinkDefaultRoute&) const = default;
};

// A shared next-hop object: one interface, or a group of other next-hop objects.
struct NetlinkNexthop {
    std::uint32_t id = 0;
    int interface = 0;
    std::vector<std::uint32_t> group;

    bool operator==(const NetlinkNexthop&) const = default;
};

// The network path as the monitor reports it: usable when some default route leaves through an
// interface that is up, running and not a loopback. `interfaces` (sorted) tells paths apart
// that are both usable, so a switch from one link to another is a change too.
struct NetworkPath {
    bool available = false;
    std::vector<int> interfaces;

    bool operator==(const NetworkPath&) const = default;
};

// Collects the links, default routes and next-hop objects of the replies to rtnetlink dump requests.
class NetlinkDump {
public:
    enum class Progress { more, done, failed };

    // Reads one buffer of netlink messages. `done` once NLMSG_DONE arrived, `failed` on an
    // NLMSG_ERROR with an error code or a malformed message.
    Progress feed(std::span<const std::byte> buffer);

    const std::vector<NetlinkLink>& links() const { return _links; }
    const std::vector<NetlinkDefaultRoute>& routes() const { return _routes; }
    const std::vector<NetlinkNexthop>& nexthops() const { return _nexthops; }

private:
    std::vector<NetlinkLink> _links;
    std::vector<NetlinkDefaultRoute> _routes;
    std::vector<NetlinkNexthop> _nexthops;
};

NetworkPath decidePath(const std::vector<NetlinkLink>& links, const std::vector<NetlinkDefaultRoute>& routes,
                       const std::vector<NetlinkNexthop>& nexthops);

} // namespace lumaret::host
