// SPDX-License-Identifier: MIT
// bus_join.cpp - opening, binding and joining the multicast bus socket.
#include <cerrno>
#include <cstring>
#include <memory>

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "boundary.hpp"
#include "internal.hpp"
#include "system_calls.hpp"

namespace {

using zorv::detail::error_text;
using zorv::detail::log_coded;
using zorv::detail::logged_failure;
using zorv::detail::Status;

struct AddrinfoFree {
    void operator()(addrinfo *list) const noexcept { freeaddrinfo(list); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

bool set_int_option(int sfd, int level, int name, int value)
{
    return zorv::detail::system_calls().setsockopt(sfd, level, name, &value, sizeof value) == 0;
}

// The interface of a join: index 0 leaves the choice to the system, as the
// plain join does.
struct Interface {
    unsigned index = 0;
};

// What one join asks for. checked: the checks of Zorv_join on the resolved
// group, which the joins of 0.1 and 0.2 do not make.
struct Request {
    const char *addr;
    const char *port;
    int hops;
    int loop;
    Interface iface;
    bool checked;
};

Status interface_failed(int level)
{
    int err = errno;
    log_coded(level, Zorv_ERR_INTERFACE_OPTION, "Could not set the multicast interface: %s\n",
              error_text(err));
    return logged_failure(Zorv_ERR_INTERFACE_OPTION, err);
}

// Ties the socket to the interface before it is bound: it then hears the
// group on that link only, even where other sockets of the host joined the
// group on other links (IPv6 does not filter deliveries by the interface of
// the membership). Unprivileged since Linux 5.7, for a socket not yet tied.
Status tie_to_interface(int sfd, Interface iface)
{
    if (iface.index == 0 ||
        set_int_option(sfd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(iface.index)))
        return {};
    return interface_failed(Zorv_LOG_WARNING);
}

// Opens and binds a socket for one resolved entry; the failure otherwise,
// with the socket closed.
Status bind_one(const addrinfo *ai, const char *port, Interface iface, Zorv_businfo_t *bus)
{
    bus->sfd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (bus->sfd < 0)
        return Status{Zorv_ERR_SOCKET, errno, false};
    Status failed;
    if (!set_int_option(bus->sfd, SOL_SOCKET, SO_REUSEADDR, 1)) {
        int err = errno;
        log_coded(Zorv_LOG_WARNING, Zorv_ERR_SOCKET, "SO_REUSEADDR: %s\n", error_text(err));
        failed = logged_failure(Zorv_ERR_SOCKET, err);
    } else if (Status tied = tie_to_interface(bus->sfd, iface); !tied.ok()) {
        failed = tied; // logged; the next entry may still do
    } else if (bind(bus->sfd, ai->ai_addr, ai->ai_addrlen) == 0) {
        return {};
    } else {
        int err = errno;
        log_coded(Zorv_LOG_WARNING, Zorv_ERR_BIND, "Trying port %s: %s\n", port, error_text(err));
        failed = logged_failure(Zorv_ERR_BIND, err);
    }
    close(bus->sfd);
    bus->sfd = -1;
    return failed;
}

// Opens and binds a socket for the first resolved entry that allows it;
// nullptr with *why set to the failure of the last entry tried.
const addrinfo *bind_first(const addrinfo *list, const char *port, Interface iface,
                           Zorv_businfo_t *bus, Status *why)
{
    *why = Status{Zorv_ERR_BIND, 0, false};
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        *why = bind_one(ai, port, iface, bus);
        if (why->ok())
            return ai;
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

Status add_membership(int sfd, int level, int name, const void *mreq, socklen_t len)
{
    if (zorv::detail::system_calls().setsockopt(sfd, level, name, mreq, len) != 0) {
        int err = errno;
        log_coded(Zorv_LOG_ERR, Zorv_ERR_MEMBERSHIP, "Could not join the multicast group: %s\n",
                  error_text(err));
        return logged_failure(Zorv_ERR_MEMBERSHIP, err);
    }
    return {};
}

Status apply_options(int sfd, const FamilyOptions &opts, int hops, int loop)
{
    if (!set_int_option(sfd, opts.level, opts.hops_name, hops)) {
        int err = errno;
        log_coded(Zorv_LOG_ERR, Zorv_ERR_HOPS, opts.hops_message, hops, error_text(err));
        return logged_failure(Zorv_ERR_HOPS, err);
    }
    if (!set_int_option(sfd, opts.level, opts.loop_name, loop)) {
        int err = errno;
        log_coded(Zorv_LOG_ERR, Zorv_ERR_LOOP, "Could not %s multicast loop: %s\n",
                  loop ? "enable" : "disable", error_text(err));
        return logged_failure(Zorv_ERR_LOOP, err);
    }
    return {};
}

// Sends the group's datagrams through the chosen interface.
Status choose_ipv4_interface(int sfd, Interface iface)
{
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(iface.index);
    if (zorv::detail::system_calls().setsockopt(sfd, IPPROTO_IP, IP_MULTICAST_IF, &out,
                                                sizeof out) == 0)
        return {};
    return interface_failed(Zorv_LOG_ERR);
}

Status choose_ipv6_interface(int sfd, Interface iface)
{
    if (set_int_option(sfd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(iface.index)))
        return {};
    return interface_failed(Zorv_LOG_ERR);
}

// The steps of a membership in order, up to the first that fails.
template <typename ChooseInterface>
Status member_steps(Status joined, int sfd, const FamilyOptions &opts, int hops, int loop,
                    Interface iface, ChooseInterface choose)
{
    if (!joined.ok())
        return joined;
    if (Status applied = apply_options(sfd, opts, hops, loop); !applied.ok())
        return applied;
    return iface.index == 0 ? Status{} : choose(sfd, iface);
}

// Takes the membership on the chosen interface, or on the one that the
// route to the group names. Without an interface the plain ip_mreq does,
// which every layer between the program and the kernel knows (qemu-user
// 7.2 translates an ip_mreqn of a 64-bit program wrongly).
Status add_ipv4_membership(int sfd, const sockaddr_in *group, Interface iface)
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

Status join_ipv4(int sfd, const sockaddr_in *group, int hops, int loop, Interface iface)
{
    return member_steps(add_ipv4_membership(sfd, group, iface), sfd, kIpv4Options, hops, loop,
                        iface, choose_ipv4_interface);
}

Status join_ipv6(int sfd, const sockaddr_in6 *group, int hops, int loop, Interface iface)
{
    ipv6_mreq mreq{};
    mreq.ipv6mr_multiaddr = group->sin6_addr;
    mreq.ipv6mr_interface = iface.index;
    return member_steps(add_membership(sfd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq),
                        sfd, kIpv6Options, hops, loop, iface, choose_ipv6_interface);
}

Status join_group(int sfd, const addrinfo *ai, int hops, int loop, Interface iface)
{
    switch (ai->ai_family) {
    case AF_INET:
        return join_ipv4(sfd, reinterpret_cast<const sockaddr_in *>(ai->ai_addr), hops, loop,
                         iface);
    case AF_INET6:
        return join_ipv6(sfd, reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr), hops, loop,
                         iface);
    default:
        log_coded(Zorv_LOG_ERR, Zorv_ERR_ADDRESS, "Unknown protocol %d\n", ai->ai_family);
        return logged_failure(Zorv_ERR_ADDRESS);
    }
}

bool needs_scope(const in6_addr *a)
{
    return IN6_IS_ADDR_MC_LINKLOCAL(a) || IN6_IS_ADDR_MC_NODELOCAL(a) || IN6_IS_ADDR_LINKLOCAL(a);
}

// A link-local group (ff02::...) means nothing without its link: it is
// bound, and sent to, with the interface as its scope.
void scope_to_interface(addrinfo *list, Interface iface)
{
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6)
            continue;
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
        if (needs_scope(&sin6->sin6_addr) && sin6->sin6_scope_id == 0)
            sin6->sin6_scope_id = iface.index;
    }
}

// The code of a resolved entry that cannot be a bus group, or Zorv_OK.
int group_problem(const addrinfo *ai)
{
    if (ai->ai_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
        return IN_MULTICAST(ntohl(sin->sin_addr.s_addr)) ? Zorv_OK : Zorv_ERR_NOT_MULTICAST;
    }
    if (ai->ai_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
        if (!IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr))
            return Zorv_ERR_NOT_MULTICAST;
        // Scoped by now when an interface was named or the text had one.
        return needs_scope(&sin6->sin6_addr) && sin6->sin6_scope_id == 0 ? Zorv_ERR_NEEDS_INTERFACE
                                                                         : Zorv_OK;
    }
    return Zorv_ERR_NOT_MULTICAST;
}

// The two mistakes made most, a unicast group and a link-local group
// without its link, named before any socket is opened: the system would
// only say that the bind failed.
Status check_groups(const addrinfo *list)
{
    int worst = Zorv_OK;
    for (const addrinfo *ai = list; ai != nullptr && worst != Zorv_ERR_NOT_MULTICAST;
         ai = ai->ai_next) {
        int problem = group_problem(ai);
        if (problem != Zorv_OK)
            worst = problem;
    }
    if (worst == Zorv_OK)
        return {};
    log_coded(Zorv_LOG_ERR, worst, "%s\n", Zorv_strerror(worst));
    return logged_failure(worst);
}

Status resolve(const Request &req, AddrinfoPtr *out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    hints.ai_flags = 0;

    addrinfo *raw = nullptr;
    int rc = zorv::detail::system_calls().getaddrinfo(req.addr, req.port, &hints, &raw);
    if (rc != 0) {
        int err = rc == EAI_SYSTEM ? errno : 0;
        int code = rc == EAI_MEMORY ? Zorv_ERR_NO_MEMORY : Zorv_ERR_ADDRESS;
        log_coded(Zorv_LOG_ERR, code, "getaddrinfo: %s\n", gai_strerror(rc));
        return logged_failure(code, err);
    }
    out->reset(raw);
    return {};
}

Status join(const Request &req, Zorv_businfo_t *bus)
{
    AddrinfoPtr list;
    if (Status resolved = resolve(req, &list); !resolved.ok())
        return resolved;
    if (req.iface.index != 0)
        scope_to_interface(list.get(), req.iface);
    if (req.checked) {
        if (Status checked = check_groups(list.get()); !checked.ok())
            return checked;
    }

    Status why;
    const addrinfo *chosen = bind_first(list.get(), req.port, req.iface, bus, &why);
    if (chosen == nullptr) {
        log_coded(Zorv_LOG_ERR, why.code, "Could not bind\n");
        return logged_failure(why.code, why.sys_errno);
    }
    if (Status joined = join_group(bus->sfd, chosen, req.hops, req.loop, req.iface); !joined.ok()) {
        close(bus->sfd);
        bus->sfd = -1;
        return joined;
    }
    std::memcpy(&bus->addr, chosen->ai_addr, chosen->ai_addrlen);
    bus->addrlen = chosen->ai_addrlen;
    return {};
}

// The index of a named interface; NULL or "" leaves the choice to the
// system.
Status find_interface(const char *ifname, Interface *iface)
{
    if (ifname == nullptr || ifname[0] == '\0')
        return {};
    iface->index = if_nametoindex(ifname);
    if (iface->index != 0)
        return {};
    int err = errno;
    log_coded(Zorv_LOG_ERR, Zorv_ERR_UNKNOWN_INTERFACE, "Unknown interface %s: %s\n", ifname,
              error_text(err));
    return logged_failure(Zorv_ERR_UNKNOWN_INTERFACE, err);
}

// A failure of the arguments of Zorv_join, logged as its code's text.
Status refused(int code)
{
    log_coded(Zorv_LOG_ERR, code, "%s\n", Zorv_strerror(code));
    return logged_failure(code);
}

bool reserved_zero(const Zorv_join_options_t &o)
{
    if (o.reserved_u32 != 0)
        return false;
    for (void *p : o.reserved)
        if (p != nullptr)
            return false;
    return true;
}

Status check_keys(const Zorv_join_options_t &o)
{
    if (o.securities_nb != 0 && o.securities == nullptr)
        return refused(Zorv_ERR_INVALID);
    for (uint32_t i = 0; i < o.securities_nb; ++i) {
        const Zorv_security_t &entry = o.securities[i];
        if (Zorv_cipher_name(entry.cipher) == nullptr)
            return refused(Zorv_ERR_UNKNOWN_CIPHER);
        if (entry.cipher == Zorv_CIPHER_HMAC_SHA256 && entry.key == nullptr)
            return refused(Zorv_ERR_INVALID);
    }
    return {};
}

Status join_with_options(const Zorv_join_options_t *o, Zorv_businfo_t *bus)
{
    if (o == nullptr || bus == nullptr || o->group == nullptr || o->port == nullptr ||
        !reserved_zero(*o))
        return refused(Zorv_ERR_INVALID);
    if (Status keys = check_keys(*o); !keys.ok())
        return keys;
    Request req{o->group, o->port, o->hops, o->loop, Interface{}, true};
    if (Status found = find_interface(o->ifname, &req.iface); !found.ok())
        return found;

    // Joined into a copy: a failure leaves the caller's record as it was.
    Zorv_businfo_t joined = *bus;
    if (Status s = join(req, &joined); !s.ok())
        return s;
    joined.hops = o->hops;
    // The record's member is not const for its 0.1 callers; the library
    // never writes through it.
    joined.securities = const_cast<Zorv_security_t *>(o->securities);
    joined.securities_nb = o->securities_nb;
    *bus = joined;
    return {};
}

} // namespace

zorv::detail::SystemCalls &zorv::detail::system_calls() noexcept
{
    static SystemCalls calls;
    return calls;
}

bool Zorv_join_bus(const char *addr, const char *port, int hops, int mcast_loop,
                   Zorv_businfo_t *bus)
try {
    return join(Request{addr, port, hops, mcast_loop, Interface{}, false}, bus).ok();
}
ZORV_BOUNDARY(false)

bool Zorv_join_bus_interface(const char *addr, const char *port, int hops, int mcast_loop,
                             const char *ifname, Zorv_businfo_t *bus)
try {
    Request req{addr, port, hops, mcast_loop, Interface{}, false};
    return find_interface(ifname, &req.iface).ok() && join(req, bus).ok();
}
ZORV_BOUNDARY(false)

int Zorv_join(const Zorv_join_options_t *options, Zorv_businfo_t *bus, int *sys_errno)
try {
    Status s = join_with_options(options, bus);
    if (sys_errno != nullptr)
        *sys_errno = s.sys_errno;
    return s.code;
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))
