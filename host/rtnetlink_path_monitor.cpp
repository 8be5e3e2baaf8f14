#include "host/rtnetlink_path_monitor.h"

#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace lumaret::host {

namespace {

constexpr int kDumpAttempts = 3;

// A socket closed when it goes out of scope.
struct Socket {
    int fd;
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

template <class Body> bool sendDump(int fd, std::uint16_t type, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        Body body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel)) == static_cast<ssize_t>(request.header.nlmsg_len);
}

// Reads the replies to one dump request into `dump`; false on any failure.
bool receiveDump(int fd, NetlinkDump& dump) {
    std::array<std::byte, 65536> buffer;
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        if (sender.nl_pid != 0) {
            continue; // only the kernel speaks for the routing tables
        }
        switch (dump.feed(std::span(buffer.data(), static_cast<std::size_t>(received)))) {
        case NetlinkDump::Progress::done:
            return true;
        case NetlinkDump::Progress::failed:
            return false;
        case NetlinkDump::Progress::more:
            break;
        }
    }
}

std::optional<NetworkPath> dumpPath() {
    Socket socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.fd < 0) {
        return std::nullopt;
    }
    // The kernel answers a dump at once; the limit only keeps a broken socket from hanging us.
    timeval limit{2, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    NetlinkDump dump;
    if (!sendDump<ifinfomsg>(socket.fd, RTM_GETLINK, 1) || !receiveDump(socket.fd, dump) ||
        !sendDump<rtmsg>(socket.fd, RTM_GETROUTE, 2) || !receiveDump(socket.fd, dump)) {
        return std::nullopt;
    }
    // Routes may name shared next-hop objects instead of an interface. A kernel without them
    // refuses the request, and then no route names one.
    NetlinkDump nexthops;
    if (!sendDump<nhmsg>(socket.fd, RTM_GETNEXTHOP, 3) || !receiveDump(socket.fd, nexthops)) {
        nexthops = NetlinkDump();
    }
    return decidePath(dump.links(), dump.routes(), nexthops.nexthops());
}

// Empties the notification socket; what it said is read again from a fresh dump.
void drain(int fd) {
    std::array<std::byte, 16384> buffer;
    for (;;) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received > 0 || (received < 0 && (errno == EINTR || errno == ENOBUFS))) {
            continue; // ENOBUFS: notifications were lost, which the dump makes up for
        }
        return;
    }
}

// The path from fresh dumps; a dump can fail when the tables change while it runs.
std::optional<NetworkPath> readPathFromKernel() {
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        if (auto path = dumpPath()) {
            return path;
        }
    }
    return std::nullopt;
}

int openKernelNotifications() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

RtnetlinkPathMonitor::RtnetlinkPathMonitor(PathUpdate onUpdate, Options options)
    : _onUpdate(std::move(onUpdate)), _options(std::move(options)) {
    if (!_options.readPath) {
        _options.readPath = readPathFromKernel;
    }
    if (!_options.openNotifications) {
        _options.openNotifications = openKernelNotifications;
    }
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake >= 0) {
        _thread = std::thread([this] { run(); });
    }
}

RtnetlinkPathMonitor::~RtnetlinkPathMonitor() {
    if (_thread.joinable()) {
        const std::uint64_t stop = 1;
        [[maybe_unused]] auto written = ::write(_wake, &stop, sizeof(stop));
        _thread.join();
    }
    if (_wake >= 0) {
        ::close(_wake);
    }
}

PathMonitorFactory RtnetlinkPathMonitor::factory() {
    return [](PathUpdate onUpdate) { return std::make_unique<RtnetlinkPathMonitor>(std::move(onUpdate)); };
}

void RtnetlinkPathMonitor::run() {
    Socket notifications(-1);
    std::optional<NetworkPath> last;
    bool unread = true; // the tables changed (or were never read) since the last good read
    auto delay = _options.firstRetry;
    for (;;) {
        // Opened before the tables are read, so no change between the read and the subscription
        // goes unnoticed.
        if (notifications.fd < 0) {
            notifications.fd = _options.openNotifications();
            unread = unread || notifications.fd >= 0;
        }
        if (unread) {
            if (auto path = _options.readPath()) {
                unread = false;
                if (path != last) {
                    last = path;
                    _onUpdate(path->available);
                }
            }
        }
        const bool retry = unread || notifications.fd < 0;
        if (!retry) {
            delay = _options.firstRetry;
        }
        std::array<pollfd, 2> watched{pollfd{_wake, POLLIN, 0}, pollfd{notifications.fd, POLLIN, 0}};
        const int ready = ::poll(watched.data(), notifications.fd >= 0 ? 2 : 1,
                                 retry ? static_cast<int>(delay.count()) : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nothing left to wait on: the path stays as last reported
        }
        if (watched[0].revents != 0) {
            return;
        }
        if (notifications.fd >= 0 && watched[1].revents != 0) {
            if ((watched[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                ::close(notifications.fd); // opened again, and the tables read again, next turn
                notifications.fd = -1;
            } else {
                drain(notifications.fd);
            }
            unread = true;
        }
        if (ready == 0) {
            delay = std::min(delay * 2, _options.longestRetry);
        }
    }
}

} // namespace lumaret::host
