#include "host/rtnetlink_path_monitor.h"

#include <QtGlobal>

#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

} // namespace

RtnetlinkPathMonitor::RtnetlinkPathMonitor(PathUpdate onUpdate) : _onUpdate(std::move(onUpdate)) {
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int notifications = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (notifications >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(notifications, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(notifications);
            notifications = -1;
        }
    }
    if (_wake < 0 || notifications < 0) {
        qWarning("Network path monitoring is unavailable: %s", std::strerror(errno));
        if (notifications >= 0) {
            ::close(notifications);
        }
        return;
    }
    _thread = std::thread([this, notifications] { run(notifications); });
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

std::optional<NetworkPath> RtnetlinkPathMonitor::readPath() {
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        if (auto path = dumpPath()) {
            return path;
        }
    }
    qWarning("Could not read the routing tables; waiting for the next change");
    return std::nullopt;
}

void RtnetlinkPathMonitor::run(int notifications) {
    Socket socket(notifications);
    std::optional<NetworkPath> last;
    auto report = [&] {
        auto path = readPath();
        if (path && path != last) {
            last = path;
            _onUpdate(path->available);
        }
    };
    report();
    std::array<pollfd, 2> watched{pollfd{socket.fd, POLLIN, 0}, pollfd{_wake, POLLIN, 0}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            qWarning("Network path monitoring stopped: %s", std::strerror(errno));
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents != 0) {
            drain(socket.fd);
            report();
        }
    }
}

} // namespace lumaret::host
