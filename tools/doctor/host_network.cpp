// SPDX-License-Identifier: MIT
// host_network.cpp - the host's network as a multicast path sees it.
#include "host_network.hpp"

#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zorvtool {

namespace {

// A socket that closes itself.
class Fd {
public:
    // Takes ownership of the descriptor. A negative one, as a failed socket() returns, is
    // accepted, so callers test get() before using it.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice, and the second close could hit a number that
    // has been reused by then.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A file that cannot be opened gives the same empty string as an empty first line; rp_filter and
// container_kind both take that as "nothing known".
std::string read_first_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The file is taken in whole, NUL bytes included, so a search also reaches the later entries of a
// NUL-separated file such as /proc/1/environ. A file that cannot be read counts as not containing
// the text.
bool file_contains(const std::string &path, const std::string &needle)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(needle) != std::string::npos;
}

// Appends one route attribute to a netlink request.
void add_attribute(nlmsghdr *n, std::size_t room, unsigned short type, const void *data,
                   std::size_t len)
{
    // The attribute starts at the next aligned offset after what the message already holds. For
    // the IPv4 request of route_interface that is 28 (16 for the netlink header, 12 for rtmsg); a
    // 4-byte address takes RTA_SPACE 8, so the length becomes 36.
    std::size_t at = NLMSG_ALIGN(n->nlmsg_len);
    // Without room the message stays as it was and the caller is not told, so the request buffer
    // must be large enough for what is added.
    if (at + RTA_SPACE(len) > room)
        return;
    auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(n) + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    n->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(len));
}

// The output interface of a route answer.
std::optional<unsigned> answer_interface(const nlmsghdr *h, std::string *error)
{
    // The kernel reports a failure as a negative errno in this message, hence the sign change for
    // strerror; zero is a bare acknowledgement, which carries no route.
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
        *error = e->error == 0 ? "no answer" : std::strerror(-e->error);
        return std::nullopt;
    }
    if (h->nlmsg_type != RTM_NEWROUTE) {
        *error = "an unexpected answer from the kernel";
        return std::nullopt;
    }
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    // The bytes left for attributes after the fixed rtmsg. It must be signed and modifiable:
    // RTA_NEXT lowers it at each step and RTA_OK ends the walk when too little is left.
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *rt));
    for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (a->rta_type == RTA_OIF) {
            unsigned oif = 0;
            std::memcpy(&oif, RTA_DATA(a), sizeof oif);
            return oif;
        }
    *error = "the route names no interface";
    return std::nullopt;
}

} // namespace

std::optional<InterfaceState> interface_state(const std::string &name)
{
    // IFNAMSIZ (16) counts the terminating NUL, so 15 characters is the longest name; a longer one
    // would be cut and could match another interface.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return std::nullopt;
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return std::nullopt;
    // string::copy writes no terminator; the zeroed structure supplies it.
    ifreq req{};
    name.copy(req.ifr_name, IFNAMSIZ - 1);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0)
        return std::nullopt;
    InterfaceState s;
    s.name = name;
    // ifr_flags and ifr_mtu share a union in ifreq, so the flags are taken out before the MTU
    // request overwrites them. The name lies outside that union and serves both requests.
    auto flags = static_cast<unsigned>(req.ifr_flags);
    s.up = (flags & IFF_UP) != 0;
    s.running = (flags & IFF_RUNNING) != 0;
    s.multicast = (flags & IFF_MULTICAST) != 0;
    s.loopback = (flags & IFF_LOOPBACK) != 0;
    // A failure here is not fatal: mtu stays 0, for which unfragmented_payload answers 0.
    if (ioctl(fd.get(), SIOCGIFMTU, &req) == 0)
        s.mtu = req.ifr_mtu;
    s.index = if_nametoindex(name.c_str());
    return s;
}

bool bring_up_multicast(const std::string &name, std::string *error)
{
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    name.copy(req.ifr_name, IFNAMSIZ - 1);
    // The current flags are read first because SIOCSIFFLAGS sets the whole word; starting from
    // zero would clear the others. When the socket itself failed, the ioctl is skipped and errno
    // still holds the reason from socket().
    if (fd.get() < 0 || ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(fd.get(), SIOCSIFFLAGS, &req) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

std::string interface_name(unsigned index)
{
    std::array<char, IFNAMSIZ> name{};
    return if_indextoname(index, name.data()) != nullptr ? std::string(name.data()) : "";
}

std::optional<GroupAddress> parse_group(const std::string &group)
{
    addrinfo hints{};
    // Only numeric text is accepted, so a host name fails at once instead of starting a DNS
    // lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    // A scope suffix is cut off: "ff02::1%eth0" is parsed and stored as "ff02::1". Without a '%',
    // find gives npos and the whole text is kept.
    std::string host = group.substr(0, group.find('%'));
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        return std::nullopt;
    GroupAddress g;
    // The address is copied out because freeaddrinfo releases the list; sockaddr_storage has room
    // for either family.
    std::memcpy(&g.addr, res->ai_addr, res->ai_addrlen);
    g.family = res->ai_family;
    g.text = host;
    freeaddrinfo(res);
    return g;
}

std::optional<unsigned> route_interface(const GroupAddress &group, std::string *error)
{
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    // Aligned for the header that is laid over it, and zeroed so that the rtmsg fields not set
    // below go out as 0.
    alignas(nlmsghdr) std::array<char, 256> request{};
    auto *n = reinterpret_cast<nlmsghdr *>(request.data());
    n->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    n->nlmsg_type = RTM_GETROUTE;
    n->nlmsg_flags = NLM_F_REQUEST;
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(n));
    rt->rtm_family = static_cast<unsigned char>(group.family);
    if (group.family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&group.addr);
        // The prefix length covers the full address, 32 bits here and 128 for IPv6, as the
        // question is about one destination and not a network.
        rt->rtm_dst_len = 32;
        add_attribute(n, request.size(), RTA_DST, &sin->sin_addr, sizeof sin->sin_addr);
    } else {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&group.addr);
        rt->rtm_dst_len = 128;
        add_attribute(n, request.size(), RTA_DST, &sin6->sin6_addr, sizeof sin6->sin6_addr);
    }
    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), n, n->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) <
        0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 4096> answer{};
    ssize_t got = recv(fd.get(), answer.data(), answer.size(), 0);
    if (got < 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    auto len = static_cast<unsigned>(got);
    // The first message settles the result, so the body runs at most once; NLMSG_OK is what
    // matters, as it keeps a short or empty answer from being read as a header.
    for (auto *h = reinterpret_cast<nlmsghdr *>(answer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len))
        return answer_interface(h, error);
    *error = "no answer from the kernel";
    return std::nullopt;
}

std::optional<int> rp_filter(const std::string &iface)
{
    std::string all = read_first_line("/proc/sys/net/ipv4/conf/all/rp_filter");
    std::string own = read_first_line("/proc/sys/net/ipv4/conf/" + iface + "/rp_filter");
    if (all.empty() && own.empty())
        return std::nullopt;
    // A missing value counts as 0, so the one that could be read decides. With "all" at 1 and the
    // interface at 2 the result is 2.
    long a = all.empty() ? 0 : std::strtol(all.c_str(), nullptr, 10);
    long o = own.empty() ? 0 : std::strtol(own.c_str(), nullptr, 10);
    return static_cast<int>(std::max(a, o));
}

std::string container_kind()
{
    std::string release = read_first_line("/proc/sys/kernel/osrelease");
    // Lower case first, so that both "Microsoft" and "microsoft" in the kernel release match.
    std::transform(release.begin(), release.end(), release.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (release.find("microsoft") != std::string::npos || release.find("wsl") != std::string::npos)
        return "WSL";
    // The tests run in order and the first hit wins: a cgroup path with both "docker" and
    // "kubepods" in it is reported as Docker.
    if (access("/.dockerenv", F_OK) == 0 || file_contains("/proc/1/cgroup", "docker"))
        return "Docker";
    if (access("/run/.containerenv", F_OK) == 0)
        return "Podman";
    if (file_contains("/proc/1/cgroup", "kubepods"))
        return "Kubernetes";
    if (file_contains("/proc/1/environ", "container=lxc"))
        return "LXC";
    return "";
}

// 48 bytes for IPv6 and 28 for IPv4, counting the fixed headers without IP options or extension
// headers.
std::size_t datagram_headers(int family) { return family == AF_INET6 ? 40 + 8 : 20 + 8; }

// An MTU of 1500 leaves 1472 bytes on IPv4 and 1452 on IPv6. An MTU that is unknown, negative or
// no larger than the headers gives 0, since the unsigned subtraction would otherwise wrap to a
// huge size.
std::size_t unfragmented_payload(int mtu, int family)
{
    auto headers = datagram_headers(family);
    return mtu > 0 && static_cast<std::size_t>(mtu) > headers
               ? static_cast<std::size_t>(mtu) - headers
               : 0;
}

// 65527 bytes for IPv6 and 65507 for IPv4.
std::size_t largest_payload(int family)
{
    // IPv4: the 16-bit total length covers the IP header too; IPv6: the
    // payload length covers the UDP header only (no jumbograms).
    return family == AF_INET6 ? 65535 - 8 : 65535 - 20 - 8;
}

} // namespace zorvtool
