/*
 * Turns the replies to rtnetlink dump requests into plain records and decides from them whether
 * the host has a usable way out. NetlinkDump::feed walks the netlink messages in one buffer and
 * hands each link, route or next-hop payload to its reader, which appends to the dump's vectors.
 * One dump therefore collects across many buffers and several requests until NLMSG_DONE.
 * decidePath then keeps the interfaces that are up, running and not loopback and that some default
 * route leaves through, either directly or by a next-hop object or group. All reads are
 * bounds-checked copies, and a malformed message or attribute length fails the feed.
 */
#include "host/netlink_path.h"

#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace lumaret::host {

namespace {

// Netlink buffers carry no alignment promise for this code's view of them: every header is
// copied out before it is read.
template <class T> std::optional<T> readAt(std::span<const std::byte> buffer, std::size_t offset) {
    // Testing offset first and then subtracting means offset + sizeof(T) is never computed, so it
    // cannot overflow. For example, with a 10-byte buffer, offset 8 and a 4-byte T, 10 - 8 = 2 <
    // 4, so the result is nullopt.
    if (offset > buffer.size() || buffer.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

// Calls `visit(type, payload)` for each attribute; false when the attributes are malformed.
template <class Visit> bool forEachAttribute(std::span<const std::byte> attributes, Visit visit) {
    std::size_t offset = 0;
    // The loop condition guarantees a full rtattr header, so the dereference of readAt below
    // cannot hit nullopt. A tail shorter than 4 bytes is ignored rather than treated as malformed.
    while (attributes.size() - offset >= sizeof(rtattr)) {
        const auto attribute = readAt<rtattr>(attributes, offset);
        if (attribute->rta_len < sizeof(rtattr) || attribute->rta_len > attributes.size() - offset) {
            return false;
        }
        // NLA_TYPE_MASK strips the nested and byte-order flag bits, so the type compares directly
        // with RTA_* and NHA_* values. The payload is rta_len minus the header, without padding.
        visit(attribute->rta_type & NLA_TYPE_MASK,
              attributes.subspan(offset + RTA_LENGTH(0), attribute->rta_len - RTA_LENGTH(0)));
        // An attribute with rta_len 5 advances offset by 8. The min caps the step at the bytes
        // left, so a final attribute lacking its padding ends the loop instead of pushing offset
        // past the end, where size() - offset would wrap.
        offset += std::min<std::size_t>(RTA_ALIGN(attribute->rta_len), attributes.size() - offset);
    }
    return true;
}

// Only the ifinfomsg header is read, keeping index and IFF flags; link attributes are skipped.
// Fails only when the payload is shorter than ifinfomsg.
bool readLink(std::span<const std::byte> payload, std::vector<NetlinkLink>& links) {
    const auto info = readAt<ifinfomsg>(payload, 0);
    if (!info) {
        return false;
    }
    links.push_back({info->ifi_index, info->ifi_flags});
    return true;
}

// Returns true without appending for a route that is not a default route, so feed moves on; false
// means the message is malformed.
bool readRoute(std::span<const std::byte> payload, std::vector<NetlinkDefaultRoute>& routes) {
    const auto route = readAt<rtmsg>(payload, 0);
    if (!route) {
        return false;
    }
    // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, replaces it with the full
    // 32-bit table id.
    unsigned table = route->rtm_table;
    NetlinkDefaultRoute found;
    bool wellFormed = true;
    // The min keeps subspan in range when the payload holds nothing past the rtmsg header.
    const auto attributes =
        payload.subspan(std::min<std::size_t>(NLMSG_ALIGN(sizeof(rtmsg)), payload.size()));
    const bool parsed = forEachAttribute(attributes, [&](unsigned type, std::span<const std::byte> value) {
        if (type == RTA_TABLE) {
            if (auto id = readAt<std::uint32_t>(value, 0)) {
                table = *id;
            }
        } else if (type == RTA_NH_ID) {
            if (auto id = readAt<std::uint32_t>(value, 0)) {
                found.nexthops.push_back(*id);
            }
        } else if (type == RTA_OIF) {
            if (auto index = readAt<int>(value, 0)) {
                found.interfaces.push_back(*index);
            }
        } else if (type == RTA_MULTIPATH) {
            // The payload is a run of rtnexthop records, each stepped over by its own aligned
            // length; only their interface index is kept. The lambda cannot make forEachAttribute
            // fail, so a bad record is reported through wellFormed.
            std::size_t offset = 0;
            while (value.size() - offset >= sizeof(rtnexthop)) {
                const auto hop = readAt<rtnexthop>(value, offset);
                if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > value.size() - offset) {
                    wellFormed = false;
                    break;
                }
                found.interfaces.push_back(hop->rtnh_ifindex);
                offset += std::min<std::size_t>(RTNH_ALIGN(hop->rtnh_len), value.size() - offset);
            }
        }
    });
    // This check comes before the default-route filter, so a malformed route fails the feed even
    // when it would have been discarded.
    if (!parsed || !wellFormed) {
        return false;
    }
    // Only real default routes count: the local table holds the host's own addresses, and an
    // unreachable, blackhole or prohibit default route means there is no way out.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || table == RT_TABLE_LOCAL ||
        (route->rtm_family != AF_INET && route->rtm_family != AF_INET6)) {
        return true;
    }
    routes.push_back(std::move(found));
    return true;
}

// Every next-hop object is appended, whatever its kind. One without NHA_ID keeps id 0, and one
// without NHA_OIF keeps interface 0.
bool readNexthop(std::span<const std::byte> payload, std::vector<NetlinkNexthop>& nexthops) {
    if (!readAt<nhmsg>(payload, 0)) {
        return false;
    }
    NetlinkNexthop found;
    const auto attributes =
        payload.subspan(std::min<std::size_t>(NLMSG_ALIGN(sizeof(nhmsg)), payload.size()));
    const bool parsed = forEachAttribute(attributes, [&](unsigned type, std::span<const std::byte> value) {
        if (type == NHA_ID) {
            if (auto id = readAt<std::uint32_t>(value, 0)) {
                found.id = *id;
            }
        } else if (type == NHA_OIF) {
            if (auto index = readAt<std::uint32_t>(value, 0)) {
                found.interface = static_cast<int>(*index);
            }
        } else if (type == NHA_GROUP) {
            // Only member ids are kept, not weights; a trailing partial nexthop_grp entry is
            // ignored.
            for (std::size_t offset = 0; value.size() - offset >= sizeof(nexthop_grp);
                 offset += sizeof(nexthop_grp)) {
                found.group.push_back(readAt<nexthop_grp>(value, offset)->id);
            }
        }
    });
    if (!parsed) {
        return false;
    }
    nexthops.push_back(std::move(found));
    return true;
}

} // namespace

NetlinkDump::Progress NetlinkDump::feed(std::span<const std::byte> buffer) {
    std::size_t offset = 0;
    while (buffer.size() - offset >= sizeof(nlmsghdr)) {
        const auto header = readAt<nlmsghdr>(buffer, offset);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > buffer.size() - offset) {
            return Progress::failed;
        }
        // Discarding the whole feed here leaves the caller to repeat the dump.
        if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
            return Progress::failed; // the tables changed during the dump: it must be read again
        }
        // NLMSG_HDRLEN equals sizeof(nlmsghdr), which was checked above, so this length cannot
        // underflow.
        const auto payload = buffer.subspan(offset + NLMSG_HDRLEN, header->nlmsg_len - NLMSG_HDRLEN);
        switch (header->nlmsg_type) {
        case NLMSG_DONE:
            return Progress::done;
        case NLMSG_ERROR: {
            const auto error = readAt<nlmsgerr>(payload, 0);
            // An error code of 0 is only an acknowledgement and is skipped.
            if (!error || error->error != 0) {
                return Progress::failed;
            }
            break;
        }
        case RTM_NEWLINK:
            if (!readLink(payload, _links)) {
                return Progress::failed;
            }
            break;
        case RTM_NEWROUTE:
            if (!readRoute(payload, _routes)) {
                return Progress::failed;
            }
            break;
        case RTM_NEWNEXTHOP:
            if (!readNexthop(payload, _nexthops)) {
                return Progress::failed;
            }
            break;
        default:
            break;
        }
        offset += std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), buffer.size() - offset);
    }
    // The buffer ended without NLMSG_DONE, so more replies follow; records read so far stay in the
    // vectors.
    return Progress::more;
}

NetworkPath decidePath(const std::vector<NetlinkLink>& links, const std::vector<NetlinkDefaultRoute>& routes,
                       const std::vector<NetlinkNexthop>& nexthops) {
    std::set<int> usable;
    for (const auto& link : links) {
        const unsigned need = IFF_UP | IFF_RUNNING;
        if ((link.flags & need) == need && (link.flags & IFF_LOOPBACK) == 0) {
            usable.insert(link.index);
        }
    }
    // emplace keeps the first object for a duplicated id.
    std::map<std::uint32_t, const NetlinkNexthop*> byId;
    for (const auto& nexthop : nexthops) {
        byId.emplace(nexthop.id, &nexthop);
    }
    std::set<int> through;
    auto consider = [&](int index) {
        if (usable.contains(index)) {
            through.insert(index);
        }
    };
    for (const auto& route : routes) {
        for (int index : route.interfaces) {
            consider(index);
        }
        for (std::uint32_t id : route.nexthops) {
            const auto found = byId.find(id);
            if (found == byId.end()) {
                continue;
            }
            consider(found->second->interface);
            // Groups hold plain next hops only; the kernel does not nest them.
            for (std::uint32_t member : found->second->group) {
                if (const auto hop = byId.find(member); hop != byId.end()) {
                    consider(hop->second->interface);
                }
            }
        }
    }
    // std::set iterates in ascending order without duplicates, so two identical paths always
    // produce equal vectors.
    return NetworkPath{!through.empty(), std::vector<int>(through.begin(), through.end())};
}

} // namespace lumaret::host
