// SPDX-License-Identifier: MIT
// bus_join.cpp - opening, binding and joining the multicast bus socket.
#include <cerrno>
#include <cstring>
#include <memory>

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "internal.hpp"

namespace {

struct AddrinfoFree {
    void operator()(addrinfo *list) const noexcept { freeaddrinfo(list); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

bool set_int_option(int sfd, int level, int name, int value)
{
    return setsockopt(sfd, level, name, &value, sizeof value) == 0;
}

// The interface of a join: index 0 leaves the choice to the system, as the
// plain join does.
struct Interface {
    unsigned index = 0;
};

bool interface_failed()
{
    zorv::detail::log_line("Could not set the multicast interface: %s\n",
                           zorv::detail::error_text(errno));
    return false;
}

// Ties the socket to the interface before it is bound: it then hears the
// group on that link only, even where other sockets of the host joined the
// group on other links (IPv6 does not filter deliveries by the interface of
// the membership). Unprivileged since Linux 5.7, for a socket not yet tied.
bool tie_to_interface(int sfd, Interface iface)
{
    return iface.index == 0 ||
           set_int_option(sfd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(iface.index)) ||
           interface_failed();
}

// Opens and binds a socket for the first resolved entry that allows it.
const addrinfo *bind_first(const addrinfo *list, const char *port, Interface iface,
                           Zorv_businfo_t *bus)
{
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        bus->sfd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (bus->sfd < 0)
            continue;
        if (!set_int_option(bus->sfd, SOL_SOCKET, SO_REUSEADDR, 1)) {
            zorv::detail::log_line("SO_REUSEADDR: %s\n", zorv::detail::error_text(errno));
        } else if (!tie_to_interface(bus->sfd, iface)) {
            // logged; the next entry may still do
        } else if (bind(bus->sfd, ai->ai_addr, ai->ai_addrlen) == 0) {
            return ai;
        } else {
            zorv::detail::log_line("Trying port %s: %s\n", port, zorv::detail::error_text(errno));
        }
        close(bus->sfd);
        bus->sfd = -1;
    }
    return nullptr;
}

// The hop-limit and loop-back options of one family, applied in order.
struct FamilyOptions {
    int level;
    int hops_name;
    int loop_name;
    const char *hops_message;
};

constexpr FamilyOptions kIpv4Options{IPPROTO_IP, IP_MULTICAST_TTL, IP_MULTICAST_LOOP,
                                     "Could not set TTL to %d: %s\n"};
constexpr FamilyOptions kIpv6Options{IPPROTO_IPV6, IPV6_MULTICAST_HOPS, IPV6_MULTICAST_LOOP,
                                     "Could not set Hops to %d: %s\n"};

bool add_membership(int sfd, int level, int name, const void *mreq, socklen_t len)
{
    if (setsockopt(sfd, level, name, mreq, len) != 0) {
        zorv::detail::log_line("Could not join the multicast group: %s\n",
                               zorv::detail::error_text(errno));
        return false;
    }
    return true;
}

bool apply_options(int sfd, const FamilyOptions &opts, int hops, int loop)
{
    if (!set_int_option(sfd, opts.level, opts.hops_name, hops)) {
        zorv::detail::log_line(opts.hops_message, hops, zorv::detail::error_text(errno));
        return false;
    }
    if (!set_int_option(sfd, opts.level, opts.loop_name, loop)) {
        zorv::detail::log_line("Could not %s multicast loop: %s\n", loop ? "enable" : "disable",
                               zorv::detail::error_text(errno));
        return false;
    }
    return true;
}

// Sends the group's datagrams through the chosen interface.
bool choose_ipv4_interface(int sfd, Interface iface)
{
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(iface.index);
    return setsockopt(sfd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 ||
           interface_failed();
}

bool choose_ipv6_interface(int sfd, Interface iface)
{
    return set_int_option(sfd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(iface.index)) ||
           interface_failed();
}

// Takes the membership on the chosen interface, or on the one that the
// route to the group names. Without an interface the plain ip_mreq does,
// which every layer between the program and the kernel knows (qemu-user
// 7.2 translates an ip_mreqn of a 64-bit program wrongly).
bool add_ipv4_membership(int sfd, const sockaddr_in *group, Interface iface)
{
    if (iface.index == 0) {
        ip_mreq mreq{};
        mreq.imr_multiaddr = group->sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        return add_membership(sfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
    ip_mreqn mreq{};
    mreq.imr_multiaddr = group->sin_addr;
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    mreq.imr_ifindex = static_cast<int>(iface.index);
    return add_membership(sfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
}

bool join_ipv4(int sfd, const sockaddr_in *group, int hops, int loop, Interface iface)
{
    return add_ipv4_membership(sfd, group, iface) && apply_options(sfd, kIpv4Options, hops, loop) &&
           (iface.index == 0 || choose_ipv4_interface(sfd, iface));
}

bool join_ipv6(int sfd, const sockaddr_in6 *group, int hops, int loop, Interface iface)
{
    ipv6_mreq mreq{};
    mreq.ipv6mr_multiaddr = group->sin6_addr;
    mreq.ipv6mr_interface = iface.index;
    return add_membership(sfd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) &&
           apply_options(sfd, kIpv6Options, hops, loop) &&
           (iface.index == 0 || choose_ipv6_interface(sfd, iface));
}

bool join_group(int sfd, const addrinfo *ai, int hops, int loop, Interface iface)
{
    switch (ai->ai_family) {
    case AF_INET:
        return join_ipv4(sfd, reinterpret_cast<const sockaddr_in *>(ai->ai_addr), hops, loop,
                         iface);
    case AF_INET6:
        return join_ipv6(sfd, reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr), hops, loop,
                         iface);
    default:
        zorv::detail::log_line("Unknown protocol %d\n", ai->ai_family);
        return false;
    }
}

// A link-local group (ff02::...) means nothing without its link: it is
// bound, and sent to, with the interface as its scope.
void scope_to_interface(addrinfo *list, Interface iface)
{
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6)
            continue;
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
        const in6_addr *a = &sin6->sin6_addr;
        bool needs_scope =
            IN6_IS_ADDR_MC_LINKLOCAL(a) || IN6_IS_ADDR_MC_NODELOCAL(a) || IN6_IS_ADDR_LINKLOCAL(a);
        if (needs_scope && sin6->sin6_scope_id == 0)
            sin6->sin6_scope_id = iface.index;
    }
}

bool join(const char *addr, const char *port, int hops, int mcast_loop, Interface iface,
          Zorv_businfo_t *bus)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    hints.ai_flags = 0;

    addrinfo *raw = nullptr;
    int rc = getaddrinfo(addr, port, &hints, &raw);
    if (rc != 0) {
        zorv::detail::log_line("getaddrinfo: %s\n", gai_strerror(rc));
        return false;
    }
    AddrinfoPtr list(raw);
    if (iface.index != 0)
        scope_to_interface(list.get(), iface);

    const addrinfo *chosen = bind_first(list.get(), port, iface, bus);
    if (chosen == nullptr) {
        zorv::detail::log_line("Could not bind\n");
        return false;
    }
    if (!join_group(bus->sfd, chosen, hops, mcast_loop, iface)) {
        close(bus->sfd);
        bus->sfd = -1;
        return false;
    }
    std::memcpy(&bus->addr, chosen->ai_addr, chosen->ai_addrlen);
    bus->addrlen = chosen->ai_addrlen;
    return true;
}

} // namespace

bool Zorv_join_bus(const char *addr, const char *port, int hops, int mcast_loop,
                   Zorv_businfo_t *bus)
{
    return join(addr, port, hops, mcast_loop, Interface{}, bus);
}

bool Zorv_join_bus_interface(const char *addr, const char *port, int hops, int mcast_loop,
                             const char *ifname, Zorv_businfo_t *bus)
{
    Interface iface;
    if (ifname != nullptr && ifname[0] != '\0') {
        iface.index = if_nametoindex(ifname);
        if (iface.index == 0) {
            zorv::detail::log_line("Unknown interface %s: %s\n", ifname,
                                   zorv::detail::error_text(errno));
            return false;
        }
    }
    return join(addr, port, hops, mcast_loop, iface, bus);
}
