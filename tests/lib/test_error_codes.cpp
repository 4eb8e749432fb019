// SPDX-License-Identifier: MIT
// The error channel of codes: the names and texts of the codes, the join
// and the send that return them, each code made to happen for real on the
// private bus, and the logger that receives the lines of the log stream.
#include <cerrno>
#include <exception>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "message_support.hpp"
#include "system_calls.hpp"

using namespace zorv_test;

namespace {

// ---- Names and texts ----------------------------------------------------

struct CodeName {
    int code;
    // What Zorv_err_name must return: the constant without Zorv_ERR_, or OK for Zorv_OK.
    const char *name;
};

// The name test walks this table, so a code is checked for its name and its text only when it has
// a row here.
constexpr CodeName kCodeNames[] = {
    {Zorv_OK, "OK"},
    {Zorv_ERR_INVALID, "INVALID"},
    {Zorv_ERR_ADDRESS, "ADDRESS"},
    {Zorv_ERR_NOT_MULTICAST, "NOT_MULTICAST"},
    {Zorv_ERR_NEEDS_INTERFACE, "NEEDS_INTERFACE"},
    {Zorv_ERR_UNKNOWN_INTERFACE, "UNKNOWN_INTERFACE"},
    {Zorv_ERR_SOCKET, "SOCKET"},
    {Zorv_ERR_BIND, "BIND"},
    {Zorv_ERR_MEMBERSHIP, "MEMBERSHIP"},
    {Zorv_ERR_HOPS, "HOPS"},
    {Zorv_ERR_LOOP, "LOOP"},
    {Zorv_ERR_INTERFACE_OPTION, "INTERFACE_OPTION"},
    {Zorv_ERR_UNKNOWN_CIPHER, "UNKNOWN_CIPHER"},
    {Zorv_ERR_NO_KEY, "NO_KEY"},
    {Zorv_ERR_TOO_LARGE, "TOO_LARGE"},
    {Zorv_ERR_SEND, "SEND"},
    {Zorv_ERR_NO_MEMORY, "NO_MEMORY"},
};

TEST(ErrorCodes, EveryCodeHasItsNameAndATextOfItsOwn)
{
    // insert reports false for a text already in the set, which is how two codes with the same
    // text are found.
    std::set<std::string> texts;
    for (const CodeName &c : kCodeNames) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Zorv_err_name(c.code), nullptr);
        EXPECT_STREQ(Zorv_err_name(c.code), c.name);
        std::string text = Zorv_strerror(c.code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "unknown error");
        EXPECT_TRUE(texts.insert(text).second) << "two codes share the text " << text;
        // The log adds the newline itself, as text_line does for the expected lines, so a text
        // must not bring its own.
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    // The numbers are part of the interface: they never change.
    EXPECT_EQ(Zorv_ERR_NOT_MULTICAST, 3);
    EXPECT_EQ(Zorv_ERR_NO_MEMORY, 16);
}

TEST(ErrorCodes, AnUnknownCodeHasNoNameAndTheUnknownText)
{
    // Values on both sides of the valid range: just below zero, just past Zorv_ERR_BODY, far
    // beyond it, and the smallest int, which cannot be negated. The name is null for them but the
    // text is still a string, so a caller can print it unchecked.
    for (int code : {-1, Zorv_ERR_BODY + 1, 1000, INT32_MIN}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Zorv_err_name(code), nullptr);
        EXPECT_STREQ(Zorv_strerror(code), "unknown error");
    }
}

// ---- What the logger receives --------------------------------------------

struct LoggedLine {
    // Zorv_LOG_ERR for the line that ends a failed call, Zorv_LOG_WARNING for a line about one
    // address of several or one without a code.
    int level;
    // The Zorv_ERR_ code that the line belongs to, or Zorv_OK when it has none.
    int code;
    std::string line;
    bool operator==(const LoggedLine &) const = default;
};

// Takes the library's lines through the logger while it lives.
class LoggerCapture {
public:
    // The library is given the address of this object as the context, so the object has to stay
    // where it is until the destructor has run.
    LoggerCapture() { Zorv_set_logger(&LoggerCapture::take, this); }
    // This clears the logger and does not bring back an earlier one, so captures cannot be nested:
    // the end of the inner one would silence the outer one too.
    ~LoggerCapture() { Zorv_set_logger(nullptr, nullptr); }
    // A copy would not be the registered object, yet its destructor would remove the logger.
    LoggerCapture(const LoggerCapture &) = delete;
    LoggerCapture &operator=(const LoggerCapture &) = delete;

    const std::vector<LoggedLine> &lines() const { return lines_; }
    // The lines as the stream would hold them, each with its newline.
    std::string text() const
    {
        std::string all;
        for (const LoggedLine &l : lines_)
            all += l.line + "\n";
        return all;
    }

private:
    // A static function, because the C interface takes a plain function pointer; the object comes
    // back through ctx.
    static void take(void *ctx, int level, int code, const char *line)
    {
        // The line is copied into a std::string, so the record does not depend on how long the
        // library keeps the characters.
        static_cast<LoggerCapture *>(ctx)->lines_.push_back({level, code, line});
    }
    std::vector<LoggedLine> lines_;
};

// ---- Faults of the system, made for a while ---------------------------------

// The multicast route that the private bus sets up for IPv4 groups, taken
// away for the lifetime of the value and given back when it goes.
class RouteRemoved {
public:
    // removed_ is true only when the command ended with status 0. Tests check it through
    // removed(), since a join with the route still there would succeed and hide the reason.
    RouteRemoved() : removed_(std::system("ip route del 224.0.0.0/4 dev zorv0") == 0) {}
    ~RouteRemoved()
    {
        // Only a route that was really taken away is put back. A destructor cannot return a
        // result, so a failure is reported to the running test; later multicast tests would
        // otherwise fail without a visible cause.
        if (removed_ && std::system("ip route add 224.0.0.0/4 dev zorv0") != 0)
            ADD_FAILURE() << "the multicast route could not be given back";
    }
    // A second owner would add the same route twice.
    RouteRemoved(const RouteRemoved &) = delete;
    RouteRemoved &operator=(const RouteRemoved &) = delete;
    bool removed() const { return removed_; }

private:
    bool removed_;
};

// No new descriptor can be opened while it lives.
class DescriptorsExhausted {
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // dup returns the lowest free number, and closing it at once makes it free again.
        // Descriptor 0 must be open for this.
        int lowest_free = dup(0);
        close(lowest_free);
        // Starting from the saved limits keeps the hard limit, so the destructor may raise the
        // soft one again without privilege.
        rlimit tight = saved_;
        // The soft limit is one more than the highest number allowed. If 0 to 6 are in use,
        // lowest_free is 7 and the limit becomes 7: the open descriptors go on working, but the
        // next one would need number 7 and fails with EMFILE.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        ok_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorsExhausted() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorsExhausted(const DescriptorsExhausted &) = delete;
    DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// What the system cannot be made to refuse from outside, refused through
// the library's table of system calls while the value lives: one socket
// option (level and name), with err; or getaddrinfo, out of memory.
class SystemRefuses {
public:
    // The whole table is copied before one entry is replaced, so that the destructor can restore
    // it with a single assignment.
    SystemRefuses(int level, int name, int err) : saved_(zorv::detail::system_calls())
    {
        refused_ = {level, name, err};
        zorv::detail::system_calls().setsockopt = &SystemRefuses::refusing_setsockopt;
    }
    // Without arguments it is name resolution that fails, and the socket options are left alone.
    SystemRefuses() : saved_(zorv::detail::system_calls())
    {
        zorv::detail::system_calls().getaddrinfo = &SystemRefuses::no_memory;
    }
    ~SystemRefuses() { zorv::detail::system_calls() = saved_; }
    SystemRefuses(const SystemRefuses &) = delete;
    SystemRefuses &operator=(const SystemRefuses &) = delete;

private:
    struct Option {
        int level, name, err;
    };
    // The replacement is a plain function without an object, so what it refuses has to be static.
    // Only one socket option can therefore be refused at a time.
    static inline Option refused_{};
    static int refusing_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
    {
        // Level and name must both match, because option numbers repeat between levels. Every
        // other option goes to the real call, so a join gets as far as the refused one.
        if (level == refused_.level && name == refused_.name) {
            errno = refused_.err;
            return -1;
        }
        return ::setsockopt(fd, level, name, value, len);
    }
    static int no_memory(const char *, const char *, const addrinfo *, addrinfo **out)
    {
        *out = nullptr;
        // The resolver's own error number, not an errno; the case that uses it expects a sys_errno
        // of 0.
        return EAI_MEMORY;
    }
    zorv::detail::SystemCalls saved_;
};

// ---- Join codes -----------------------------------------------------------

constexpr const char *kLink = "zorv0";
constexpr const char *kBusyPort = "7412";
// The same port as kBusyPort: PortHeld binds the number and the PortTaken case joins the text, so
// the two must change together.
constexpr uint16_t kBusyPortNumber = 7412;

// A socket holding kBusyPort on every address without SO_REUSEADDR, so that
// no bus socket can bind it.
class PortHeld {
public:
    PortHeld() : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        // Zeroed, so the address is the IPv4 wildcard, which clashes with a bind of the port to
        // any IPv4 address.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kBusyPortNumber);
        // False when either the socket or the bind failed; with_fault checks it, since without the
        // port held the join would succeed.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    }
    ~PortHeld() { close(fd_); }
    PortHeld(const PortHeld &) = delete;
    PortHeld &operator=(const PortHeld &) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// The join takes a pointer to the keys, so these are static objects that outlast every bus joined
// with them.
Zorv_security_t key_a{Zorv_CIPHER_HMAC_SHA256, kKeyA};
// A cipher value that the library must refuse although the key bytes are there.
Zorv_security_t odd_cipher{4, kKeyA};
// The opposite of odd_cipher: a known cipher without its bytes, refused as an invalid argument and
// not as an unknown cipher.
Zorv_security_t no_bytes{Zorv_CIPHER_HMAC_SHA256, nullptr};

// One way to make a join fail. change spoils the options, fault spoils the system around the call,
// and the other members say what must be seen. The same rows serve Zorv_join, the older joins, the
// C++ layer and the comparison of logger and stream, so a change to a row reaches all of them.
struct JoinCase {
    const char *name;
    std::function<void(Zorv_join_options_t &)> change; // from a good IPv4 join
    int code;
    // 0 when no system call failed, as for a refused argument, and also for a failure of the
    // resolver.
    int sys_errno;
    std::vector<std::string> lines; // as the stream holds them
    // What the joins of 0.1 and 0.2 log for the same fault: the same
    // lines when empty; none is asked for what only Zorv_join can be told.
    enum Fault {
        // The options alone make the join fail.
        None,
        NoRoute,
        NoDescriptors,
        BusyPort,
        TieRefused,
        Ipv4SendingInterfaceRefused,
        Ipv6SendingInterfaceRefused,
        NoMemory
    } fault = None;
    std::vector<std::string> old_lines = {};
    // True keeps the row out of shared_join_cases, and so out of the tests of the older joins and
    // of the C++ layer.
    bool new_only = false;
};

// A line that ends in the system's text for err, or the resolver's.
std::string sys_line(const std::string &start, int err)
{
    // Built with strerror and not spelled out, so the expected line follows the text of the C
    // library in use.
    return start + std::strerror(err) + "\n";
}
std::string resolver_line(int rc) { return std::string("getaddrinfo: ") + gai_strerror(rc) + "\n"; }

// GoogleTest finds this by the type of its argument and prints the name of the case instead of the
// bytes of the struct.
void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

std::string text_line(int code) { return std::string(Zorv_strerror(code)) + "\n"; }

const JoinCase kJoinCases[] = {
    {"UnicastGroup",
     [](auto &o) { o.group = "10.1.2.3"; },
     Zorv_ERR_NOT_MULTICAST,
     0,
     {text_line(Zorv_ERR_NOT_MULTICAST)},
     JoinCase::None,
     {sys_line("Trying port 7411: ", EADDRNOTAVAIL), "Could not bind\n"}},
    {"LocalUnicastGroup",
     [](auto &o) { o.group = "127.0.0.1"; },
     Zorv_ERR_NOT_MULTICAST,
     0,
     {text_line(Zorv_ERR_NOT_MULTICAST)},
     JoinCase::None,
     {sys_line("Could not join the multicast group: ", EINVAL)}},
    {"UnicastIpv6Group",
     [](auto &o) { o.group = "2001:db8::1"; },
     Zorv_ERR_NOT_MULTICAST,
     0,
     {text_line(Zorv_ERR_NOT_MULTICAST)},
     JoinCase::None,
     {sys_line("Trying port 7411: ", EADDRNOTAVAIL), "Could not bind\n"}},
    {"LinkLocalGroupWithoutInterface",
     [](auto &o) { o.group = "ff02::7411"; },
     Zorv_ERR_NEEDS_INTERFACE,
     0,
     {text_line(Zorv_ERR_NEEDS_INTERFACE)},
     JoinCase::None,
     {sys_line("Trying port 7411: ", EINVAL), "Could not bind\n"}},
    {"NodeLocalGroupWithoutInterface",
     [](auto &o) { o.group = "ff01::7411"; },
     Zorv_ERR_NEEDS_INTERFACE,
     0,
     {text_line(Zorv_ERR_NEEDS_INTERFACE)},
     JoinCase::None,
     {sys_line("Trying port 7411: ", EINVAL), "Could not bind\n"}},
    {"UnknownInterface",
     [](auto &o) { o.ifname = "nosuch0"; },
     Zorv_ERR_UNKNOWN_INTERFACE,
     ENODEV,
     {sys_line("Unknown interface nosuch0: ", ENODEV)}},
    {"UnknownInterfaceOfAnIpv6Group",
     [](auto &o) {
         // The IPv4 row again for the other family: code, errno and line must not depend on it.
         o.group = kGroup6;
         o.ifname = "nosuch0";
     },
     Zorv_ERR_UNKNOWN_INTERFACE,
     ENODEV,
     {sys_line("Unknown interface nosuch0: ", ENODEV)}},
    {"PortWithoutService",
     [](auto &o) { o.port = "no-such-service"; },
     Zorv_ERR_ADDRESS,
     0,
     {resolver_line(EAI_SERVICE)}},
    {"NoGroup",
     [](auto &o) { o.group = nullptr; },
     Zorv_ERR_INVALID,
     0,
     {text_line(Zorv_ERR_INVALID)},
     JoinCase::None,
     {},
     true},
    {"ReservedMemberSet",
     [](auto &o) { o.reserved[5] = &o; },
     Zorv_ERR_INVALID,
     0,
     {text_line(Zorv_ERR_INVALID)},
     JoinCase::None,
     {},
     true},
    {"KeysCountedButAbsent",
     [](auto &o) { o.securities_nb = 1; },
     Zorv_ERR_INVALID,
     0,
     {text_line(Zorv_ERR_INVALID)},
     JoinCase::None,
     {},
     true},
    {"KeyOfAnUnknownCipher",
     [](auto &o) {
         // Pointer and count are both set, so the join gets to look at the cipher; a count without
         // a pointer is refused earlier as invalid.
         o.securities = &odd_cipher;
         o.securities_nb = 1;
     },
     Zorv_ERR_UNKNOWN_CIPHER,
     0,
     {text_line(Zorv_ERR_UNKNOWN_CIPHER)},
     JoinCase::None,
     {},
     true},
    {"KeyWithoutItsBytes",
     [](auto &o) {
         o.securities = &no_bytes;
         o.securities_nb = 1;
     },
     Zorv_ERR_INVALID,
     0,
     {text_line(Zorv_ERR_INVALID)},
     JoinCase::None,
     {},
     true},
    {"HopLimitRefused",
     [](auto &o) { o.hops = 300; },
     Zorv_ERR_HOPS,
     EINVAL,
     {sys_line("Could not set TTL to 300: ", EINVAL)}},
    {"Ipv6HopLimitRefused",
     [](auto &o) {
         o.group = kGroup6;
         // A hop limit ends at 255, so the system refuses 300 with EINVAL. The IPv4 row does the
         // same and differs in the line, which says TTL there and Hops here.
         o.hops = 300;
     },
     Zorv_ERR_HOPS,
     EINVAL,
     {sys_line("Could not set Hops to 300: ", EINVAL)}},
    {"LoopRefused",
     [](auto &o) {
         // The group has to be IPv6: Linux refuses a loop value other than 0 or 1 there, but takes
         // any non-zero value as on for IPv4.
         o.group = kGroup6;
         o.loop = 2;
     },
     Zorv_ERR_LOOP,
     EINVAL,
     {sys_line("Could not enable multicast loop: ", EINVAL)}},
    {"PortTaken",
     [](auto &o) { o.port = kBusyPort; },
     Zorv_ERR_BIND,
     EADDRINUSE,
     {sys_line("Trying port 7412: ", EADDRINUSE), "Could not bind\n"},
     JoinCase::BusyPort},
    {"NoMulticastRoute",
     [](auto &) {},
     Zorv_ERR_MEMBERSHIP,
     ENODEV,
     {sys_line("Could not join the multicast group: ", ENODEV)},
     JoinCase::NoRoute},
    {"NoDescriptorLeft",
     [](auto &) {},
     Zorv_ERR_SOCKET,
     EMFILE,
     {"Could not bind\n"},
     JoinCase::NoDescriptors},
    {"SocketNotTiedToTheInterface",
     [](auto &o) { o.ifname = kLink; },
     Zorv_ERR_INTERFACE_OPTION,
     EPERM,
     {sys_line("Could not set the multicast interface: ", EPERM), "Could not bind\n"},
     JoinCase::TieRefused},
    {"Ipv4SendingInterfaceRefused",
     [](auto &o) { o.ifname = kLink; },
     Zorv_ERR_INTERFACE_OPTION,
     EADDRNOTAVAIL,
     {sys_line("Could not set the multicast interface: ", EADDRNOTAVAIL)},
     JoinCase::Ipv4SendingInterfaceRefused},
    {"Ipv6SendingInterfaceRefused",
     [](auto &o) {
         // Both settings are needed to get to IPV6_MULTICAST_IF, the option that this row's fault
         // refuses: the IPv6 group selects the option and the interface name gives a reason to set
         // it.
         o.group = kGroup6;
         o.ifname = kLink;
     },
     Zorv_ERR_INTERFACE_OPTION,
     ENODEV,
     {sys_line("Could not set the multicast interface: ", ENODEV)},
     JoinCase::Ipv6SendingInterfaceRefused},
    {"OutOfMemoryResolving",
     [](auto &) {},
     Zorv_ERR_NO_MEMORY,
     0,
     {resolver_line(EAI_MEMORY)},
     JoinCase::NoMemory},
};

Zorv_join_options_t good_options()
{
    // The zeroes matter: reserved members must be null, as the ReservedMemberSet row shows, and
    // null keys and a null interface name mean that none is given.
    Zorv_join_options_t o{};
    o.group = kGroup4;
    o.port = kPort;
    o.hops = 1;
    o.loop = 1;
    return o;
}

// Runs join with the fault of the case in place.
template <class JoinCall>
int with_fault(JoinCase::Fault fault, JoinCall join)
{
    // Each fault is a local object in a block of its own. The result of join is computed before
    // the object is destroyed, so the fault covers the whole call and is gone when the caller gets
    // the result.
    switch (fault) {
    case JoinCase::NoRoute: {
        RouteRemoved gone;
        // Only expected, not asserted: the join still runs, and the report then shows this failure
        // beside the wrong code.
        EXPECT_TRUE(gone.removed());
        return join();
    }
    case JoinCase::NoDescriptors: {
        // Nothing inside join can open a file or a socket while this lives, not even the test's
        // own helpers.
        DescriptorsExhausted none;
        EXPECT_TRUE(none.ok());
        return join();
    }
    case JoinCase::BusyPort: {
        PortHeld held;
        EXPECT_TRUE(held.ok());
        return join();
    }
    case JoinCase::TieRefused: {
        // Refuses to tie the socket to an interface by index, which is tried only when the case
        // names one.
        SystemRefuses refused(SOL_SOCKET, SO_BINDTOIFINDEX, EPERM);
        return join();
    }
    case JoinCase::Ipv4SendingInterfaceRefused: {
        SystemRefuses refused(IPPROTO_IP, IP_MULTICAST_IF, EADDRNOTAVAIL);
        return join();
    }
    case JoinCase::Ipv6SendingInterfaceRefused: {
        SystemRefuses refused(IPPROTO_IPV6, IPV6_MULTICAST_IF, ENODEV);
        return join();
    }
    case JoinCase::NoMemory: {
        // The constructor without arguments, which replaces getaddrinfo.
        SystemRefuses refused;
        return join();
    }
    case JoinCase::None:
        break;
    }
    // Reached for None only: every other fault returns from its own block.
    return join();
}

// One join of the case, with its fault.
int join_with_fault(const JoinCase &c, Zorv_businfo_t *bus, int *err)
{
    // The options must outlive the call, since change may store a pointer into them:
    // ReservedMemberSet puts the address of o itself in a reserved member.
    Zorv_join_options_t o = good_options();
    c.change(o);
    return with_fault(c.fault, [&] { return Zorv_join(&o, bus, err); });
}

// The same with the join of 0.1, or of 0.2 where the case names an
// interface: whether it joined.
bool old_join_with_fault(const JoinCase &c, Zorv_businfo_t *bus)
{
    Zorv_join_options_t o = good_options();
    c.change(o);
    // with_fault hands on an int, so the result of the older joins passes through as 0 or 1 and is
    // turned back into a bool by the comparison.
    return with_fault(c.fault, [&] {
               // The older joins take no keys and no reserved members, which is why rows about
               // those are marked new_only.
               return o.ifname
                          ? Zorv_join_bus_interface(o.group, o.port, o.hops, o.loop, o.ifname, bus)
                          : Zorv_join_bus(o.group, o.port, o.hops, o.loop, bus);
           }) != 0;
}

// Every member of two bus records is the same, the bytes of the address too.
bool same_record(const Zorv_businfo_t &a, const Zorv_businfo_t &b)
{
    // Compared member by member, because padding between the members need not survive a copy. The
    // address is compared over its whole storage, so that a write past addrlen is noticed too.
    return a.sfd == b.sfd && a.addrlen == b.addrlen && a.hops == b.hops &&
           a.securities == b.securities && a.securities_nb == b.securities_nb &&
           std::memcmp(&a.addr, &b.addr, sizeof a.addr) == 0;
}

class JoinCodes : public BusTestWithParam<JoinCase> {};

TEST_P(JoinCodes, FailsWithItsCodeItsLinesAndTheRecordUntouched)
{
    const JoinCase &c = GetParam();
    Zorv_businfo_t bus;
    // A pattern instead of zeroes, so that a failed join which clears a member is noticed as well
    // as one that fills it.
    std::memset(&bus, 0x5a, sizeof bus);
    Zorv_businfo_t before = bus;
    // Counted before the join: the same count afterwards shows that sockets opened on the way to
    // the failure were closed.
    int fds = open_fds();
    // -1 is expected by no case, so a result of 0 proves that the join wrote it.
    int err = -1;
    LogCapture log;
    EXPECT_EQ(join_with_fault(c, &bus, &err), c.code)
        << Zorv_err_name(c.code) << " expected; log: " << log.text();
    EXPECT_EQ(err, c.sys_errno) << std::strerror(err);
    EXPECT_EQ(lines_of(log.text()), c.lines);
    EXPECT_TRUE(same_record(bus, before)) << "a failed join changes nothing";
    EXPECT_EQ(open_fds(), fds) << "no socket is left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinCodes, testing::ValuesIn(kJoinCases), case_name);

// The joins of 0.1 and 0.2 for the same faults: false, their own lines (or
// none without a sink), and the record and descriptors as they were.
class OlderJoinFails : public BusTestWithParam<JoinCase> {};

TEST_P(OlderJoinFails, WithItsLinesAndNoSocket)
{
    const JoinCase &c = GetParam();
    // An empty old_lines stands for the same lines as Zorv_join, not for silence.
    const std::vector<std::string> &want = c.old_lines.empty() ? c.lines : c.old_lines;
    for (bool logging : {true, false}) {
        SCOPED_TRACE(logging ? "with a log sink" : "without a log sink");
        Zorv_businfo_t bus{};
        // Recognisable values: addrlen must still be 123 afterwards, and 1234 is a number that the
        // process is not expected to have open.
        bus.sfd = 1234;
        bus.addrlen = 123;
        int fds = open_fds();
        std::string text;
        bool joined = false;
        if (logging) {
            // The sink exists in this branch only, so its text is copied out before it goes.
            LogCapture log;
            joined = old_join_with_fault(c, &bus);
            text = log.text();
        } else {
            // Checks that no sink is left from an earlier test; otherwise this round would repeat
            // the first one.
            ASSERT_EQ(Zorv_error_log, nullptr);
            joined = old_join_with_fault(c, &bus);
        }
        EXPECT_FALSE(joined);
        if (logging) {
            EXPECT_EQ(lines_of(text), want);
        }
        EXPECT_EQ(open_fds(), fds) << "no socket is left behind";
        // F_GETFD fails on a number that is not open, so this holds whether the join left sfd
        // alone or set it to -1.
        EXPECT_EQ(fcntl(bus.sfd, F_GETFD), -1) << "sfd " << bus.sfd << " is no open socket";
        EXPECT_EQ(bus.addrlen, 123u) << "addrlen untouched";
        // Only reached with effect when the test has already failed: the socket is closed so that
        // it does not spoil the descriptor counts that follow.
        if (joined && bus.sfd >= 0)
            close(bus.sfd);
    }
}

std::vector<JoinCase> shared_join_cases()
{
    std::vector<JoinCase> out;
    for (const JoinCase &c : kJoinCases)
        if (!c.new_only)
            out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, OlderJoinFails, testing::ValuesIn(shared_join_cases()), case_name);

// The C++ layer's join of the same faults: Bus::open throws a JoinError,
// Bus::join gives nothing and, when asked, the Error; each with the code,
// the errno and the code's text (with the system's), and the library's
// lines.
class CppJoinFails : public BusTestWithParam<JoinCase> {};

TEST_P(CppJoinFails, WithTheCodeItsTextAndTheLines)
{
    const JoinCase &c = GetParam();
    Zorv_join_options_t o = good_options();
    c.change(o);
    // The C++ form of the same options: a null interface name becomes an empty one, and no keys
    // are passed. The row with a null group is not among these cases.
    zorv::BusConfig config{o.group, o.port, o.hops, o.loop != 0, o.ifname ? o.ifname : "", {}};
    std::string what = Zorv_strerror(c.code);
    // An errno of 0 adds nothing. For the unknown interface, with ENODEV, the text is that of the
    // code followed by a colon and the system's text for ENODEV.
    if (c.sys_errno != 0)
        what += std::string(": ") + std::strerror(c.sys_errno);
    LogCapture log;
    // What was thrown is read once the fault is gone: without descriptors
    // the undefined-behaviour sanitizer cannot check an object's type (it
    // probes memory through a pipe) and reports a valid one as invalid.
    std::exception_ptr thrown;
    // with_fault wants an int from its call; the 0 returned here is ignored, as the outcome is
    // kept in thrown.
    with_fault(c.fault, [&] {
        try {
            zorv::Bus bus = zorv::Bus::open(config);
            ADD_FAILURE() << "joined " << config.group;
        } catch (...) {
            // The pointer keeps the exception alive after the catch block, until the fault has
            // been lifted.
            thrown = std::current_exception();
        }
        return 0;
    });
    try {
        // A null pointer must not be rethrown. It means that the bus was joined, which has already
        // been reported as a failure. An exception of another type is not caught here and fails
        // the test.
        if (thrown)
            std::rethrow_exception(thrown);
    } catch (const zorv::JoinError &e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.sys_errno(), c.sys_errno);
        EXPECT_EQ(e.what(), what);
        EXPECT_STREQ(e.name(), Zorv_err_name(c.code));
    }
    EXPECT_EQ(lines_of(log.text()), c.lines);
    // The lines of Bus::open have been checked, so the log starts empty for the two calls of
    // Bus::join.
    log.clear();
    // Declared outside the fault, so that it can be read after the system works again.
    zorv::Error error;
    with_fault(c.fault, [&] {
        // Both calls run under one fault, the second without a place for the error, and each must
        // log the full set of lines.
        EXPECT_FALSE(zorv::Bus::join(config, &error));
        EXPECT_FALSE(zorv::Bus::join(config)) << "and fails the same without it";
        return 0;
    });
    EXPECT_EQ(error.code(), c.code) << "the optional form keeps the code";
    EXPECT_EQ(error.sys_errno(), c.sys_errno);
    EXPECT_EQ(error.what(), what);
    EXPECT_EQ(lines_of(log.text()), [&] {
        // One copy of the lines for each of the two joins, in the order in which they ran.
        std::vector<std::string> twice = c.lines;
        twice.insert(twice.end(), c.lines.begin(), c.lines.end());
        return twice;
    }());
}

// The faults that a BusConfig can hold (its loop-back is a bool).
std::vector<JoinCase> cpp_join_cases()
{
    std::vector<JoinCase> out;
    for (const JoinCase &c : shared_join_cases()) {
        // The change is tried on options that are then thrown away, only to see what it does to
        // loop.
        Zorv_join_options_t o = good_options();
        c.change(o);
        // LoopRefused sets loop to 2. A bool would turn that into true, a valid setting, and the
        // join would not fail.
        if (o.loop == 0 || o.loop == 1)
            out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CppJoinFails, testing::ValuesIn(cpp_join_cases()), case_name);

class Join : public BusTest {};

TEST_F(Join, FillsTheWholeRecordAndTalks)
{
    for (const char *group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        Zorv_join_options_t o = good_options();
        o.group = group;
        // Differs from the 1 of good_options, so the check of bus.hops shows that the value came
        // from the options.
        o.hops = 3;
        o.securities = &key_a;
        o.securities_nb = 1;
        Zorv_businfo_t bus{};
        int err = -1;
        LogCapture log;
        ASSERT_EQ(Zorv_join(&o, &bus, &err), Zorv_OK) << log.text();
        EXPECT_EQ(err, 0);
        EXPECT_EQ(bus.hops, 3);
        // The same pointer and not equal contents: the record refers to the caller's keys, so
        // these must live as long as the bus is used.
        EXPECT_EQ(bus.securities, &key_a);
        EXPECT_EQ(bus.securities_nb, 1u);

        // A bus joined the older way gives the address to compare with. Only addrlen bytes count,
        // as the rest of the storage is not part of the address.
        Zorv_businfo_t plain{};
        ASSERT_TRUE(Zorv_join_bus(group, kPort, 3, 1, &plain));
        EXPECT_EQ(bus.addrlen, plain.addrlen);
        EXPECT_EQ(std::memcmp(&bus.addr, &plain.addr, bus.addrlen), 0);

        Zorv_devinfo_t dev = make_device(kSourceA);
        // sendCipher chooses how the message is signed; the key for it comes from the record that
        // Zorv_join filled.
        dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
        dev.enabledCiphers = Zorv_CIPHER_HMAC_SHA256;
        EXPECT_EQ(Zorv_send(&bus, &dev, "notify", "tick", nullptr, nullptr, &err), Zorv_OK);
        Received r;
        // The bus reads its own message, which comes back because good_options turns the loop on.
        read_message(bus, r);
        EXPECT_TRUE(r.ok) << "signed with the key of the options, verified with it";
        EXPECT_EQ(r.cipher_flag, Zorv_CIPHER_HMAC_SHA256);
        EXPECT_EQ(log.text(), "");
        // The record does not close its socket, so the test does it for both buses.
        close(bus.sfd);
        close(plain.sfd);
    }
}

TEST_F(Join, ALinkLocalGroupWorksWithItsInterfaceNamedEitherWay)
{
    Zorv_join_options_t named = good_options();
    named.group = "ff02::7411";
    named.ifname = kLink;
    Zorv_join_options_t scoped = good_options();
    // Here the interface is part of the group's text, after the percent sign, and ifname stays
    // null.
    scoped.group = "ff02::7411%zorv0";
    Zorv_businfo_t a{}, b{};
    LogCapture log;
    ASSERT_EQ(Zorv_join(&named, &a, nullptr), Zorv_OK) << log.text();
    ASSERT_EQ(Zorv_join(&scoped, &b, nullptr), Zorv_OK) << log.text();
    // A link-local address means something only together with its interface, so the index has to
    // be in the stored address for a send to find the link.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_scope_id,
              if_nametoindex(kLink));
    Zorv_devinfo_t dev = make_device(kSourceA);
    // Sent through the one bus and read through the other, which shows that both spellings joined
    // the same group on the same link.
    ASSERT_EQ(Zorv_send(&a, &dev, "notify", "alive", nullptr, nullptr, nullptr), Zorv_OK);
    Received r;
    read_message(b, r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(log.text(), "");
    close(a.sfd);
    close(b.sfd);
}

// The joins of 0.1 and 0.2 keep their lines for the two mistakes: the
// codes are new, the old results are not changed.
// ---- Send codes -------------------------------------------------------------

// The bytes of one datagram as a raw member of the group sees them.
class Wire {
public:
    explicit Wire(const char *group) : fd_(raw_member(group)) {}
    ~Wire() { close(fd_); }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    // An empty string means that nothing came in time. Checks that nothing was sent pass a short
    // wait, because they always use up all of it.
    std::string next(int timeout_ms = 2000) const { return raw_receive(fd_, timeout_ms); }

private:
    int fd_;
};

json_object *string_body(std::size_t n)
{
    // The text is plain x characters, which JSON does not escape, so each further character makes
    // the message exactly one byte longer. check_limit relies on this. The string goes to the
    // body, and the body goes to the send that receives it.
    json_object *body = json_object_new_object();
    std::string filler(n, 'x');
    json_object_object_add(body, "s",
                           json_object_new_string_len(filler.data(), static_cast<int>(n)));
    return body;
}

// Sends messages whose text is exactly limit and limit + 1 bytes long.
void check_limit(const char *group, std::size_t limit)
{
    Node node(group);
    Wire wire(group);
    Zorv_devinfo_t dev = make_device(kSourceA);
    // A message with an empty string measures everything around the filler.
    ASSERT_EQ(Zorv_send(&node.bus, &dev, "notify", "fill", string_body(0), nullptr, nullptr),
              Zorv_OK);
    // If this is 200, a filler of limit - 200 characters makes a text of exactly limit bytes. This
    // needs the other fields, the time stamp among them, to keep their width between the sends.
    std::size_t base = wire.next().size();
    // Without a datagram base would be 0 and the two sizes computed from it would both be too
    // large.
    ASSERT_GT(base, 0u);

    LogCapture log;
    int err = -1;
    EXPECT_EQ(
        Zorv_send(&node.bus, &dev, "notify", "fill", string_body(limit - base), nullptr, &err),
        Zorv_OK);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(wire.next().size(), limit) << "the largest text goes out whole";
    EXPECT_EQ(
        Zorv_send(&node.bus, &dev, "notify", "fill", string_body(limit - base + 1), nullptr, &err),
        Zorv_ERR_TOO_LARGE);
    // err was 0 after the send before, so EMSGSIZE must come from this one.
    EXPECT_EQ(err, EMSGSIZE);
    EXPECT_EQ(log.text(), "Error while sending message: Message too long\n");
    EXPECT_EQ(wire.next(200), "") << "nothing of it left";
}

class Send : public BusTest {};

TEST_F(Send, TheLargestTextOfEachFamilyGoesAndOneByteMoreIsTooLarge)
{
    {
        SCOPED_TRACE("IPv4");
        check_limit(kGroup4, Zorv_MAX_TEXT_IPV4);
    }
    {
        // An ASSERT in check_limit ends only that function, so this half runs even when the IPv4
        // half has failed.
        SCOPED_TRACE("IPv6");
        check_limit(kGroup6, Zorv_MAX_TEXT_IPV6);
    }
}

// Without the time stamp, which may tick between two sends.
std::string without_stamp(const std::string &text)
{
    // Only the digits are replaced, so a missing or renamed field would still show as a
    // difference.
    return std::regex_replace(text, std::regex("\"timestamp\":[0-9]+"), "\"timestamp\":T");
}

TEST_F(Send, PutsTheBytesOfWriteBusvOnTheWire)
{
    Node node(kGroup4);
    Wire wire(kGroup4);
    Zorv_devinfo_t dev = make_device(kSourceA);
    // Both lists end with a null pointer: this one names a single device, and everyone consists of
    // the end alone.
    const char *const targets[] = {kSourceB, nullptr};
    const char *const everyone[] = {nullptr};
    for (const char *const *to : {targets, everyone}) {
        json_object *body = json_tokener_parse(R"({"a":[1,2.5,"x"],"b":{"c":null}})");
        // The older call uses up one reference to the body, so an extra one is taken for it; the
        // test's own reference then goes to Zorv_send.
        ASSERT_TRUE(Zorv_write_busv(&node.bus, &dev, "notify", "tick", json_object_get(body), to));
        // Read before the next send, so that each text is surely that of the call just made.
        std::string old_bytes = wire.next();
        ASSERT_EQ(Zorv_send(&node.bus, &dev, "notify", "tick", body, to, nullptr), Zorv_OK);
        EXPECT_EQ(without_stamp(wire.next()), without_stamp(old_bytes));
    }
    // NULL targets: to every device, as the empty list.
    ASSERT_TRUE(Zorv_write_busv(&node.bus, &dev, "notify", "tick", nullptr, everyone));
    std::string old_bytes = wire.next();
    ASSERT_EQ(Zorv_send(&node.bus, &dev, "notify", "tick", nullptr, nullptr, nullptr), Zorv_OK);
    EXPECT_EQ(without_stamp(wire.next()), without_stamp(old_bytes));
}

// One way to make a send fail, built like JoinCase: change spoils the record, the device or the
// message type, and the rest is what must be seen.
struct SendCase {
    const char *name;
    // The message type comes as a pointer to the pointer, so that a case can replace it with null.
    std::function<void(Zorv_businfo_t &, Zorv_devinfo_t &, const char **msgType)> change;
    int code;
    int sys_errno;
    std::vector<std::string> lines;
    // For the one case in which the arguments are good and the system has to refuse.
    bool route_removed = false;
};

// Gives GoogleTest the name of the case to print.
void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

const SendCase kSendCases[] = {
    {"UnknownCipher",
     [](auto &, auto &dev, auto) { dev.sendCipher = 4; },
     Zorv_ERR_UNKNOWN_CIPHER,
     0,
     {text_line(Zorv_ERR_UNKNOWN_CIPHER)}},
    {"TwoCiphersAtOnce",
     [](auto &, auto &dev, auto) { dev.sendCipher = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256; },
     Zorv_ERR_UNKNOWN_CIPHER,
     0,
     {text_line(Zorv_ERR_UNKNOWN_CIPHER)}},
    {"NoKeyForTheCipher",
     [](auto &, auto &dev, auto) { dev.sendCipher = Zorv_CIPHER_HMAC_SHA256; },
     Zorv_ERR_NO_KEY,
     0,
     {text_line(Zorv_ERR_NO_KEY)}},
    {"NoMessageType",
     [](auto &, auto &, const char **type) { *type = nullptr; },
     Zorv_ERR_INVALID,
     0,
     {text_line(Zorv_ERR_INVALID)}},
    {"RefusedBySystem",
     [](auto &, auto &, auto) {},
     Zorv_ERR_SEND,
     ENETUNREACH,
     {sys_line("Error while sending message: ", ENETUNREACH)},
     true},
    {"ClosedSocket",
     [](auto &bus, auto &, auto) {
         close(bus.sfd);
         // -1 is no valid descriptor, so the send fails with EBADF even if the closed number has
         // been given out again.
         bus.sfd = -1;
     },
     Zorv_ERR_SEND,
     EBADF,
     {"Error while sending message: Bad file descriptor\n"}},
};

// Takes the record by value, so a case can alter it without touching the one in the caller's node.
// Both SendCodes and the comparison of logger and stream send through here, so the errno is
// checked in both.
int send_case(const SendCase &c, Zorv_businfo_t bus, json_object *body)
{
    Zorv_devinfo_t dev = make_device(kSourceA);
    const char *msgType = "notify";
    c.change(bus, dev, &msgType);
    int err = -1;
    int code = 0;
    if (c.route_removed) {
        // The route is missing only for the send itself; the node joined before, while the route
        // was still there.
        RouteRemoved gone;
        EXPECT_TRUE(gone.removed());
        code = Zorv_send(&bus, &dev, msgType, "tick", body, nullptr, &err);
    } else {
        code = Zorv_send(&bus, &dev, msgType, "tick", body, nullptr, &err);
    }
    EXPECT_EQ(err, c.sys_errno) << std::strerror(err);
    return code;
}

class SendCodes : public BusTestWithParam<SendCase> {};

TEST_P(SendCodes, FailsWithItsCodeAndLinesAndReleasesTheBody)
{
    const SendCase &c = GetParam();
    Node node(kGroup4);
    Wire wire(kGroup4);
    // Counts how often the body is freed: 0 would be a leak and 2 a double release.
    ReleaseCount count;
    LogCapture log;
    EXPECT_EQ(send_case(c, node.bus, count.watched(json_object_new_object())), c.code);
    // The caller must not release the body after a failed send either, not even when the arguments
    // were refused.
    EXPECT_EQ(count.released, 1) << "the body is the library's whatever the result";
    EXPECT_EQ(lines_of(log.text()), c.lines);
    EXPECT_EQ(wire.next(200), "") << "nothing was sent";
}

INSTANTIATE_TEST_SUITE_P(Cases, SendCodes, testing::ValuesIn(kSendCases), case_name);

// ---- The logger against the stream, for every kind of line -----------------

// Every join and send code's case, and the failures of the older calls.
// Where code is set, the lines come with it: on the last line only (a
// join's earlier lines may be warnings of their own, for one address of
// several), or on every line.
struct Failure {
    std::string name;
    // Called three times by the test, so it has to set up all it needs each time and must log the
    // same lines on every run.
    std::function<void()> run; // on the bus, failing as the stream logs it
    int code = 0;
    bool every_line = false;
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

// These rows leave code at 0, so the logger's text is compared with the stream's but no code is
// checked.
const Failure kFailures[] = {
    {"OldJoinOfAUnicastGroup",
     [] {
         Zorv_businfo_t bus{};
         EXPECT_FALSE(Zorv_join_bus("10.1.2.3", kPort, 1, 1, &bus));
     }},
    {"OldJoinOnAnUnknownInterface",
     [] {
         Zorv_businfo_t bus{};
         EXPECT_FALSE(Zorv_join_bus_interface(kGroup4, kPort, 1, 1, "nosuch0", &bus));
     }},
    {"OldJoinOfAVeryLongService",
     [] {
         Zorv_businfo_t bus{};
         // 2000 sevens are no port number, and whatever line the library makes of so long a text
         // must be the same in the logger and in the stream.
         std::string port(2000, '7');
         EXPECT_FALSE(Zorv_join_bus("10.1.2.3", port.c_str(), 1, 1, &bus));
     }},
    {"OldSendWithoutRoute",
     [] {
         // The node must be made before the route goes, because an IPv4 join fails without it.
         // Destruction runs the other way, so the route is back before the node ends.
         Node node(kGroup4);
         Zorv_devinfo_t dev = make_device(kSourceA);
         RouteRemoved gone;
         EXPECT_FALSE(Zorv_notify_alive(&node.bus, &dev));
         EXPECT_FALSE(Zorv_reply_getCiphers(&node.bus, &dev, kSourceB));
     }},
    {"BusConfigOfAnAddressWithoutText",
     [] {
         Node node(kGroup4);
         // A copy with an address family that is not IP, so the address cannot be written as text;
         // the node's own record stays as it was.
         Zorv_businfo_t odd = node.bus;
         odd.addr.ss_family = AF_UNIX;
         Zorv_devinfo_t dev = make_device(kSourceA);
         EXPECT_FALSE(Zorv_reply_getBusConfig(&odd, &dev, nullptr));
     }},
    {"RefusedDatagrams",
     [] {
         Node node(kGroup4);
         // Two kinds of refusal: text that is not JSON, and a JSON message that lacks its msgType.
         raw_send(node.bus, "{not json");
         raw_send(node.bus, message_text(without(good_fields(), "msgType")));
         Received r;
         // One read for each datagram, as each is refused by a read of its own.
         for (int i = 0; i < 2; ++i) {
             read_message(node.bus, r);
             EXPECT_FALSE(r.ok);
         }
     }},
};

class LoggerAndStream : public BusTestWithParam<Failure> {};

TEST_P(LoggerAndStream, TheLoggerGetsExactlyTheLinesOfTheStream)
{
    std::string streamed;
    {
        // Lives in its own block so that it has ended before the second capture starts.
        LogCapture stream;
        GetParam().run();
        streamed = stream.text();
    }
    // Two empty texts would agree without proving anything.
    ASSERT_FALSE(streamed.empty());
    LogCapture stream;
    std::string taken;
    {
        // The inner block matters: its end removes the logger, which the third run depends on.
        LoggerCapture logger;
        GetParam().run();
        taken = logger.text();
        for (const LoggedLine &l : logger.lines()) {
            EXPECT_TRUE(l.level == Zorv_LOG_ERR || l.level == Zorv_LOG_WARNING) << l.line;
            EXPECT_EQ(l.line.find('\n'), std::string::npos) << "given without the newline";
            // Set for the sends, whose lines all belong to the error that they return.
            if (GetParam().every_line) {
                EXPECT_EQ(l.level, Zorv_LOG_ERR) << l.line;
                EXPECT_EQ(l.code, GetParam().code) << l.line;
            }
        }
        if (GetParam().code != 0 && !logger.lines().empty()) {
            // A join may warn about single addresses first, so only its last line has to carry the
            // code.
            const LoggedLine &last = logger.lines().back();
            EXPECT_EQ(last.level, Zorv_LOG_ERR) << "the line that ends the call";
            EXPECT_EQ(last.code, GetParam().code);
        }
    }
    EXPECT_EQ(taken, streamed);
    EXPECT_EQ(stream.text(), "") << "nothing went to the stream while the logger was set";
    GetParam().run();
    // The capture was still empty a moment ago, so it holds the lines of the third run alone.
    EXPECT_EQ(stream.text(), streamed) << "the stream again once the logger is removed";
}

std::vector<Failure> logged_failures()
{
    std::vector<Failure> out(std::begin(kFailures), std::end(kFailures));
    // c refers to an element of the static table, so the lambdas that capture it stay valid after
    // the loop.
    for (const JoinCase &c : kJoinCases)
        out.push_back({std::string("Join") + c.name,
                       [&c] {
                           Zorv_businfo_t bus{};
                           // Without a place for the errno, which the join must accept.
                           EXPECT_EQ(join_with_fault(c, &bus, nullptr), c.code);
                       },
                       c.code, false});
    for (const SendCase &c : kSendCases)
        out.push_back({std::string("Send") + c.name,
                       [&c] {
                           Node node(kGroup4);
                           // Sends with a null body, and a new node each time, since a case may
                           // close the socket.
                           EXPECT_EQ(send_case(c, node.bus, nullptr), c.code);
                       },
                       c.code, true});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Failures, LoggerAndStream, testing::ValuesIn(logged_failures()),
                         case_name);

TEST(Logger, GetsTheLevelAndCodeOfEachLine)
{
    // A plain TEST without the BusTest fixture has to ask for the private bus itself.
    ZORV_REQUIRE_PRIVATE_BUS();
    LoggerCapture logger;
    Zorv_businfo_t bus{};
    EXPECT_FALSE(Zorv_join_bus("10.1.2.3", kPort, 1, 1, &bus));
    // Removed by hand, so that nothing logged during the checks is added to the lines; the
    // destructor clears it once more.
    Zorv_set_logger(nullptr, nullptr);
    ASSERT_EQ(logger.lines().size(), 2u);
    // The line about the one address that could not be bound. The line that ends the call follows
    // as an error, and both carry the code BIND although the older join returns only false.
    EXPECT_EQ(logger.lines()[0].level, Zorv_LOG_WARNING) << "one address of several may fail";
    EXPECT_EQ(logger.lines()[0].code, Zorv_ERR_BIND);
    EXPECT_EQ(logger.lines()[1].level, Zorv_LOG_ERR);
    EXPECT_EQ(logger.lines()[1].code, Zorv_ERR_BIND);
}

TEST(Logger, ALineWithoutACodeIsAWarning)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // Joined before the logger is set, so only the refused datagram can add a line.
    Node node(kGroup4);
    LoggerCapture logger;
    raw_send(node.bus, "{not json");
    Received r;
    read_message(node.bus, r);
    ASSERT_EQ(logger.lines().size(), 1u);
    EXPECT_EQ(logger.lines()[0].level, Zorv_LOG_WARNING);
    EXPECT_EQ(logger.lines()[0].code, Zorv_OK);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // parser's own words open.
    EXPECT_EQ(logger.lines()[0].line.rfind("JSON error: ", 0), 0u);
}

} // namespace
