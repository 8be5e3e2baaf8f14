/*
 * Tests the parsing of rtnetlink dumps and the decision whether a network path exists.
 * NetlinkBuffer builds link, route and next-hop messages with their attributes in the kernel's
 * byte layout and alignment; pathOf feeds one buffer to NetlinkDump, expects it to reach done, and
 * passes the collected links, routes and next hops to decidePath. The first test states which
 * default routes count as a path and which interfaces are reported; the second checks that a dump
 * split over several feeds completes, and that errors, interrupted dumps, cut messages and
 * overlong attributes fail it.
 */
#include "host/netlink_path.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

using namespace lumaret::host;

namespace {

// Builds a buffer of netlink messages the way the kernel lays them out.
class NetlinkBuffer {
public:
    // Appends an RTM_NEWLINK message with only family, index and flags set and no attributes.
    NetlinkBuffer& link(int index, unsigned flags) {
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = index;
        info.ifi_flags = flags;
        return message(RTM_NEWLINK, bytesOf(info), {});
    }

    // Fields of one route message; the defaults describe an IPv4 unicast default route
    // (destination length 0) in the main table with no attributes.
    struct Route {
        unsigned char family = AF_INET;
        unsigned char dstLength = 0;
        unsigned char type = RTN_UNICAST;
        unsigned char table = RT_TABLE_MAIN;
        // When set, written as RTA_TABLE; table numbers above 255 do not fit the one-byte
        // rtm_table and travel only in this attribute.
        std::optional<std::uint32_t> tableAttribute;
        std::optional<int> outputInterface;
        std::vector<int> nexthops;
        std::optional<std::uint32_t> nexthopId;
    };

    // A shared next-hop object through one interface, or a group of others.
    NetlinkBuffer& nexthop(std::uint32_t id, std::uint32_t outputInterface,
                           std::vector<std::uint32_t> group = {}) {
        nhmsg header{};
        header.nh_family = AF_INET;
        std::vector<std::byte> attributes;
        attribute(attributes, NHA_ID, bytesOf(id));
        // Without a group the object names its output interface in NHA_OIF; with a group it lists
        // the member ids as nexthop_grp entries in NHA_GROUP, and outputInterface is not written.
        if (group.empty()) {
            attribute(attributes, NHA_OIF, bytesOf(outputInterface));
        } else {
            std::vector<std::byte> members;
            for (std::uint32_t member : group) {
                nexthop_grp entry{};
                entry.id = member;
                append(members, bytesOf(entry));
            }
            attribute(attributes, NHA_GROUP, members);
        }
        return message(RTM_NEWNEXTHOP, bytesOf(header), attributes);
    }

    // A default route through `outputInterface` (0: none), changed by `change`.
    template <class Change = void (*)(Route&)>
    NetlinkBuffer& route(
        int outputInterface, Change change = [](Route&) {}) {
        // Starts from the default Route, sets the interface only when nonzero, then lets `change`
        // adjust fields before encoding; e.g. route(0, set nexthops to {2, 4}) gives a message
        // with no RTA_OIF and one RTA_MULTIPATH.
        Route r;
        if (outputInterface != 0) {
            r.outputInterface = outputInterface;
        }
        change(r);
        return route(r);
    }

    NetlinkBuffer& route(const Route& r) {
        rtmsg route{};
        route.rtm_family = r.family;
        route.rtm_dst_len = r.dstLength;
        route.rtm_type = r.type;
        route.rtm_table = r.table;
        std::vector<std::byte> attributes;
        if (r.tableAttribute) {
            attribute(attributes, RTA_TABLE, bytesOf(*r.tableAttribute));
        }
        if (r.outputInterface) {
            attribute(attributes, RTA_OIF, bytesOf(*r.outputInterface));
        }
        if (r.nexthopId) {
            attribute(attributes, RTA_NH_ID, bytesOf(*r.nexthopId));
        }
        if (!r.nexthops.empty()) {
            std::vector<std::byte> hops;
            for (int index : r.nexthops) {
                rtnexthop hop{};
                // Each hop is only its header, so its length is sizeof(rtnexthop) and the hops
                // follow each other with no nested attributes.
                hop.rtnh_len = sizeof(rtnexthop);
                hop.rtnh_ifindex = index;
                append(hops, bytesOf(hop));
            }
            attribute(attributes, RTA_MULTIPATH, hops);
        }
        return message(RTM_NEWROUTE, bytesOf(route), attributes);
    }

    // NLMSG_DONE carries an int of value 0 as its body.
    NetlinkBuffer& done() { return message(NLMSG_DONE, bytesOf(0), {}); }

    // An error message with code 0 is an acknowledgement; a negative errno code is a failure.
    NetlinkBuffer& error(int code) {
        nlmsgerr error{};
        error.error = code;
        return message(NLMSG_ERROR, bytesOf(error), {});
    }

    NetlinkBuffer& raw(std::vector<std::byte> bytes) {
        append(_bytes, bytes);
        return *this;
    }

    // Changes the header of the last message appended, which starts at _last; e.g. NLM_F_DUMP_INTR
    // marks a dump the kernel interrupted.
    NetlinkBuffer& flags(std::uint16_t flags) {
        nlmsghdr header;
        std::memcpy(&header, _bytes.data() + _last, sizeof(header));
        header.nlmsg_flags |= flags;
        std::memcpy(_bytes.data() + _last, &header, sizeof(header));
        return *this;
    }

    std::span<const std::byte> bytes() const { return _bytes; }

private:
    // Copies the value's bytes as they lie in memory; the structs passed in are value-initialised,
    // so their unset fields are zero.
    template <class T> static std::vector<std::byte> bytesOf(const T& value) {
        std::vector<std::byte> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        return bytes;
    }

    static void append(std::vector<std::byte>& to, const std::vector<std::byte>& bytes) {
        to.insert(to.end(), bytes.begin(), bytes.end());
    }

    static void pad(std::vector<std::byte>& bytes, std::size_t alignment) {
        // Rounds the size up to a multiple of the alignment, filling with zero bytes; e.g. 13
        // bytes with alignment 4 become 16.
        bytes.resize((bytes.size() + alignment - 1) / alignment * alignment);
    }

    static void attribute(std::vector<std::byte>& to, unsigned short type,
                          const std::vector<std::byte>& value) {
        rtattr header{};
        // RTA_LENGTH counts the attribute header plus the value but not the padding after it; e.g.
        // a 4-byte value gives rta_len 8.
        header.rta_len = RTA_LENGTH(value.size());
        header.rta_type = type;
        append(to, bytesOf(header));
        append(to, value);
        pad(to, RTA_ALIGNTO);
    }

    NetlinkBuffer& message(std::uint16_t type, std::vector<std::byte> body,
                           const std::vector<std::byte>& attributes) {
        // The fixed struct is padded before the attributes, since readers look for them at
        // NLMSG_ALIGN of the struct size.
        pad(body, NLMSG_ALIGNTO);
        append(body, attributes);
        nlmsghdr header{};
        // nlmsg_len covers the header and body but not the padding added after the message; e.g. a
        // link message, 16-byte header plus 16-byte ifinfomsg, gets 32.
        header.nlmsg_len = NLMSG_LENGTH(body.size());
        header.nlmsg_type = type;
        // _last remembers where this header begins so flags() can change it afterwards.
        _last = _bytes.size();
        append(_bytes, bytesOf(header));
        append(_bytes, body);
        pad(_bytes, NLMSG_ALIGNTO);
        return *this;
    }

    std::vector<std::byte> _bytes;
    std::size_t _last = 0;
};

// A link counts only with both IFF_UP and IFF_RUNNING, as the link-down cases with one flag each
// show.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

NetworkPath pathOf(const NetlinkBuffer& buffer) {
    NetlinkDump dump;
    // EXPECT rather than ASSERT, so a dump that did not finish still yields a decision to compare.
    EXPECT_EQ(dump.feed(buffer.bytes()), NetlinkDump::Progress::done);
    return decidePath(dump.links(), dump.routes(), dump.nexthops());
}

TEST(NetlinkPath, ADefaultRouteThroughAnUpNonLoopbackLinkIsAvailable) {
    const struct {
        const char* name;
        NetlinkBuffer buffer;
        NetworkPath expected;
    } cases[] = {
        {"default route on an up link", NetlinkBuffer().link(2, kUp).route(2).done(), {true, {2}}},
        {"IPv6 default route",
         NetlinkBuffer().link(3, kUp).route(3, [](auto& r) { r.family = AF_INET6; }).done(),
         {true, {3}}},
        {"no routes", NetlinkBuffer().link(2, kUp).done(), {false, {}}},
        {"link down", NetlinkBuffer().link(2, IFF_UP).route(2).done(), {false, {}}},
        {"link administratively down", NetlinkBuffer().link(2, IFF_RUNNING).route(2).done(), {false, {}}},
        {"loopback", NetlinkBuffer().link(1, kUp | IFF_LOOPBACK).route(1).done(), {false, {}}},
        {"route to a subnet only",
         NetlinkBuffer().link(2, kUp).route(2, [](auto& r) { r.dstLength = 24; }).done(),
         {false, {}}},
        {"unreachable default",
         NetlinkBuffer().link(2, kUp).route(2, [](auto& r) { r.type = RTN_UNREACHABLE; }).done(),
         {false, {}}},
        {"local table",
         NetlinkBuffer().link(2, kUp).route(2, [](auto& r) { r.table = RT_TABLE_LOCAL; }).done(),
         {false, {}}},
        {"table in an attribute",
         NetlinkBuffer()
             .link(2, kUp)
             .route(2,
                    [](auto& r) {
                        // With RT_TABLE_UNSPEC in the header the table is taken from RTA_TABLE;
                        // table 1000 is accepted, unlike the local table given in the header.
                        r.table = RT_TABLE_UNSPEC;
                        r.tableAttribute = 1000;
                    })
             .done(),
         {true, {2}}},
        {"route through an unknown link", NetlinkBuffer().link(2, kUp).route(7).done(), {false, {}}},
        {"multipath with one up hop",
         NetlinkBuffer()
             .link(2, IFF_UP)
             .link(4, kUp)
             .route(0,
                    [](auto& r) {
                        // Interface 0 leaves out RTA_OIF, so the route reaches links only through
                        // its hops; link 2 is up but not running, so only 4 is reported.
                        r.nexthops = {2, 4};
                    })
             .done(),
         {true, {4}}},
        {"two links", NetlinkBuffer().link(4, kUp).link(2, kUp).route(4).route(2).done(), {true, {2, 4}}},
        {"next-hop object",
         NetlinkBuffer().link(2, kUp).nexthop(5, 2).route(0, [](auto& r) { r.nexthopId = 5; }).done(),
         {true, {2}}},
        {"next-hop group with one up member",
         NetlinkBuffer()
             .link(2, IFF_UP)
             .link(4, kUp)
             .nexthop(5, 2)
             .nexthop(6, 4)
             .nexthop(9, 0, {5, 6})
             .route(0, [](auto& r) { r.nexthopId = 9; })
             .done(),
         {true, {4}}},
        {"unknown next-hop object",
         NetlinkBuffer().link(2, kUp).route(0, [](auto& r) { r.nexthopId = 5; }).done(),
         {false, {}}},
    };
    // Each row's name goes into the trace, so a failing row can be told apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathOf(c.buffer), c.expected);
    }
}

TEST(NetlinkPath, DumpEndsAtDoneAndRefusesErrorsInterruptionsAndTruncation) {
    NetlinkDump split;
    // A buffer without NLMSG_DONE gives more; the link it held is kept and combined with the route
    // of the next feed.
    EXPECT_EQ(split.feed(NetlinkBuffer().link(2, kUp).bytes()), NetlinkDump::Progress::more);
    EXPECT_EQ(split.feed(NetlinkBuffer().route(2).done().bytes()), NetlinkDump::Progress::done);
    EXPECT_EQ(decidePath(split.links(), split.routes(), split.nexthops()), (NetworkPath{true, {2}}));

    // A negative error code, here -EPERM, fails the dump at once.
    EXPECT_EQ(NetlinkDump().feed(NetlinkBuffer().error(-EPERM).bytes()), NetlinkDump::Progress::failed);
    EXPECT_EQ(NetlinkDump().feed(NetlinkBuffer().error(0).done().bytes()), NetlinkDump::Progress::done)
        << "an acknowledgement is not a failure";
    // NLM_F_DUMP_INTR on any message means the tables changed during the dump, so the whole dump
    // is refused.
    EXPECT_EQ(NetlinkDump().feed(NetlinkBuffer().link(2, kUp).flags(NLM_F_DUMP_INTR).bytes()),
              NetlinkDump::Progress::failed);

    const auto whole = NetlinkBuffer().link(2, kUp).route(2).done();
    const auto bytes = whole.bytes();
    // The done message is 20 bytes and the route 36, so dropping 30 bytes leaves a route whose
    // stated length runs past the data.
    EXPECT_EQ(NetlinkDump().feed(bytes.first(bytes.size() - 30)), NetlinkDump::Progress::failed)
        << "a message cut short";

    // An attribute whose length runs past its message.
    auto broken = NetlinkBuffer().route(2);
    std::vector<std::byte> copy(broken.bytes().begin(), broken.bytes().end());
    rtattr attribute;
    // The first attribute, RTA_OIF here, starts after the netlink header and the aligned rtmsg;
    // length 200 runs far past the 36-byte message.
    const std::size_t attributeAt = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
    std::memcpy(&attribute, copy.data() + attributeAt, sizeof(attribute));
    attribute.rta_len = 200;
    std::memcpy(copy.data() + attributeAt, &attribute, sizeof(attribute));
    EXPECT_EQ(NetlinkDump().feed(copy), NetlinkDump::Progress::failed);
}

} // namespace
