// SPDX-License-Identifier: MIT
// doctor.cpp - the doctor subcommand: whether this host's multicast path
// carries the bus, one verdict a line, each with what to do about it. The
// exit status is 0 when nothing is at fault and 1 otherwise, for scripts.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "bus_command.hpp"
#include "discovery.hpp"
#include "firewall.hpp"
#include "host_network.hpp"
#include "keys.hpp"
#include "received.hpp"
#include "subcommands.hpp"
#include "validate.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

// A message of about this many bytes is what a bus of devices with their
// descriptions carries at most, by default: it fits one datagram on an
// Ethernet link with room for a tunnel's headers.
constexpr std::size_t kDefaultLargest = 1400;
// How long the self-test waits for its own message to come back.
constexpr double kSelfTestSeconds = 2.0;

enum class Verdict { kOk, kNote, kWarning, kFault };

// One verdict: the check's name and its text, already fit for a terminal.
struct Row {
    Verdict verdict;
    std::string check;
    std::string text;
};

// The verdicts, kept until the self-test has told whether the bus works
// here (a missing flag that it shows harmless is only a warning), then
// printed as text lines or as one JSON object each.
class Report {
public:
    void line(Verdict v, const char *check, const std::string &text)
    {
        rows_.push_back({v, check, text});
    }
    // The row of that check, or nullptr.
    Row *find(const std::string &check)
    {
        for (Row &r : rows_)
            if (r.check == check)
                return &r;
        return nullptr;
    }
    int count(Verdict v) const
    {
        return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                              [v](const Row &r) { return r.verdict == v; }));
    }
    // How many rows of that check have that verdict.
    int count_of(const std::string &check, Verdict v) const
    {
        return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [&](const Row &r) {
            return r.check == check && r.verdict == v;
        }));
    }
    int faults() const { return count(Verdict::kFault); }
    int warnings() const { return count(Verdict::kWarning); }

    void print(bool json) const
    {
        static constexpr const char *kWords[] = {"ok", "note", "warning", "FAULT"};
        static constexpr const char *kJsonWords[] = {"ok", "note", "warning", "fault"};
        for (const Row &r : rows_) {
            if (!json) {
                std::printf("%-7s [%s] %s\n", kWords[static_cast<int>(r.verdict)], r.check.c_str(),
                            r.text.c_str());
                continue;
            }
            zorv::Json o = zorv::Json::object();
            json_object_object_add(o.get(), "check", zorv::Json::string(r.check).release());
            json_object_object_add(
                o.get(), "verdict",
                zorv::Json::string(kJsonWords[static_cast<int>(r.verdict)]).release());
            json_object_object_add(o.get(), "text", zorv::Json::string(r.text).release());
            std::printf("%s\n", json_text(o.get()).c_str());
        }
    }

private:
    std::vector<Row> rows_;
};

// A name from the host (an interface's) as the lines show it: escaped for
// the terminal.
std::string shown(const std::string &name) { return printable(name); }

// A name as one word of a suggested shell command: as it is when it holds
// only characters that no shell treats specially, in single quotes when it
// holds others that a terminal shows as they are, and otherwise in bash's
// $'...' with its escapes, so that neither the shell nor the terminal acts
// on it.
std::string shell_word(const std::string &name)
{
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) != 0 || std::strchr("._-+@%=:,/", ch) != nullptr;
    });
    if (plain)
        return name;
    std::string seen = printable(name);
    if (seen == name) {
        std::string out = "'";
        for (char ch : name)
            out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return out + "'";
    }
    std::string out = "$'";
    for (char ch : seen)
        out += ch == '\'' ? std::string("\\'") : std::string(1, ch);
    return out + "'";
}

struct Args {
    BusOptions bus;
    std::size_t largest = kDefaultLargest;
    bool json = false;
};

const char *family_name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

void check_container(Report &r)
{
    std::string kind = container_kind();
    if (kind.empty())
        r.line(Verdict::kOk, "container", "not in a container");
    else
        r.line(Verdict::kWarning, "container",
               "running in " + kind +
                   ", where multicast often stops at the container: use the host's network "
                   "(docker run --network host) or a bridge that passes multicast");
}

// The interface that the bus uses: the one given, or the route's. nullopt
// when there is none to check.
std::optional<std::string> check_route(Report &r, const Args &a, const GroupAddress &g)
{
    const char *range = g.family == AF_INET6 ? "ff00::/8" : "224.0.0.0/4";
    std::string error;
    std::optional<unsigned> oif = route_interface(g, &error);
    if (!a.bus.interface.empty()) {
        if (oif && interface_name(*oif) != a.bus.interface)
            r.line(Verdict::kNote, "route",
                   "the routes send " + g.text + " through " + shown(interface_name(*oif)) +
                       "; the bus is joined on " + shown(a.bus.interface) + " as -i says");
        else if (!oif)
            r.line(Verdict::kNote, "route",
                   "no route for " + g.text + " (" + error + "); programs must name " +
                       shown(a.bus.interface) + " as -i does");
        else
            r.line(Verdict::kOk, "route", g.text + " goes out through " + shown(a.bus.interface));
        return a.bus.interface;
    }
    if (!oif) {
        r.line(Verdict::kFault, "no-route",
               "no route for " + g.text + " (" + error + "): add one for " + range +
                   " (ip route add " + range + " dev IFACE" +
                   (g.family == AF_INET6 ? " table local" : "") + ") or give -i IFACE");
        return std::nullopt;
    }
    std::string name = interface_name(*oif);
    r.line(Verdict::kOk, "route", g.text + " goes out through " + shown(name));
    return name;
}

// Whether the interface can carry the bus at all.
bool check_interface(Report &r, const InterfaceState &s)
{
    bool usable = true;
    if (!s.up) {
        r.line(Verdict::kFault, "interface-down",
               shown(s.name) + " is down: bring it up (ip link set " + shell_word(s.name) + " up)");
        usable = false;
    } else if (!s.running) {
        r.line(Verdict::kWarning, "no-carrier",
               shown(s.name) + " is up but has no carrier: check its cable or its peer");
    }
    if (!s.multicast) {
        r.line(Verdict::kFault, "no-multicast-flag",
               shown(s.name) +
                   " has no MULTICAST flag, so the system may not carry groups through it: ip link "
                   "set " +
                   shell_word(s.name) + " multicast on");
        usable = false;
    }
    if (usable)
        r.line(Verdict::kOk, "interface",
               shown(s.name) + " is up" + (s.running ? "" : " (no carrier)") +
                   ", with the MULTICAST flag");
    return usable;
}

void check_mtu(Report &r, const InterfaceState &s, int family, std::size_t largest)
{
    std::size_t room = unfragmented_payload(s.mtu, family);
    std::string sizes = "MTU " + std::to_string(s.mtu) + " holds at most " + std::to_string(room) +
                        " bytes of message in one " + family_name(family) + " datagram";
    if (largest > room)
        r.line(Verdict::kFault, "mtu",
               shown(s.name) + ": a message of " + std::to_string(largest) +
                   " bytes needs IP fragments (" + sizes +
                   "), and one lost fragment loses the message: raise the MTU or keep "
                   "messages smaller");
    else
        r.line(Verdict::kOk, "mtu",
               shown(s.name) + ": " + sizes + ", enough for " + std::to_string(largest));
}

void check_rp_filter(Report &r, const std::string &iface, int family)
{
    if (family != AF_INET)
        return;
    std::optional<int> rp = rp_filter(iface);
    // sysctl writes a '.' of the interface's name as '/'.
    std::string dotted = iface;
    std::replace(dotted.begin(), dotted.end(), '.', '/');
    std::string sysctl_key = "net.ipv4.conf." + dotted + ".rp_filter=2";
    if (!rp)
        r.line(Verdict::kNote, "rp-filter", "the reverse-path filter cannot be read");
    else if (*rp == 1)
        r.line(Verdict::kWarning, "rp-filter",
               shown(iface) +
                   ": strict reverse-path filter, which drops datagrams from senders that "
                   "this host would not route back to through " +
                   shown(iface) + ": sysctl " + shell_word(sysctl_key) + " (loose)");
    else
        r.line(Verdict::kOk, "rp-filter",
               shown(iface) + ": reverse-path filter " + (*rp == 0 ? "off" : "loose"));
}

// The largest receive queue that an unprivileged asker gets: how large a
// fleet one discover takes in at once without drops.
void check_receive_queue(Report &r)
{
    // A fleet of this many is what the check has in mind.
    constexpr std::size_t kLargeFleet = 10000;
    std::string why;
    std::optional<std::string> text = read_file("/proc/sys/net/core/rmem_max", 64, &why);
    char *end = nullptr;
    unsigned long long max = text ? std::strtoull(text->c_str(), &end, 10) : 0;
    if (!text || end == text->c_str()) {
        r.line(Verdict::kNote, "receive-queue", "net.core.rmem_max cannot be read");
        return;
    }
    std::size_t devices = static_cast<std::size_t>(max) / kReceiveQueuePerDevice;
    std::string says = "net.core.rmem_max is " + std::to_string(max >> 10) +
                       " KiB: one discover takes in the answers of " + std::to_string(devices) +
                       " devices at once";
    if (devices >= kLargeFleet)
        r.line(Verdict::kOk, "receive-queue", says);
    else
        r.line(Verdict::kNote, "receive-queue",
               says + "; for " + std::to_string(kLargeFleet) + ", sysctl -w net.core.rmem_max=" +
                   std::to_string(kLargeFleet * kReceiveQueuePerDevice) +
                   " (root is not limited by it)");
}

void report_firewall(Report &r, const FirewallReport &f, int port)
{
    if (!f.read) {
        r.line(Verdict::kNote, "firewall", f.tool + " not checked: " + printable(f.why_not));
        return;
    }
    for (const FirewallDrop &drop : f.drops)
        r.line(Verdict::kFault, "firewall-drop",
               f.tool + " drops " +
                   (drop.scope.empty()
                        ? "UDP port " + std::to_string(port)
                        : drop.scope + ", UDP port " + std::to_string(port) + " with it") +
                   ": " + printable(drop.rule) + "; delete the rule or accept the port before it");
    for (const std::string &note : f.notes)
        r.line(Verdict::kWarning, "firewall-policy", f.tool + ": " + printable(note));
    if (f.drops.empty() && f.notes.empty())
        r.line(Verdict::kOk, "firewall",
               "no " + f.tool + " rule drops UDP port " + std::to_string(port));
}

void check_firewall(Report &r, int port, int family)
{
    report_firewall(r, nft_rules_for(port), port);
    report_firewall(r, iptables_rules_for(port, family == AF_INET6), port);
}

// The body of the self-test's message: a nonce, and padding up to about
// the largest message, so that the test carries one of that size.
zorv::Json self_test_body(const std::string &nonce, std::size_t largest)
{
    zorv::Json body = zorv::Json::object();
    json_object_object_add(body.get(), "nonce", zorv::Json::string(nonce).release());
    // The header takes about 250 bytes; the padding makes up the rest.
    std::size_t pad = largest > 300 ? largest - 300 : 0;
    json_object_object_add(body.get(), "pad", zorv::Json::string(std::string(pad, 'x')).release());
    return body;
}

bool is_own(const Received &m, std::string_view me, const std::string &nonce)
{
    if (!m.accepted() || m.source() != me)
        return false;
    json_object *v = nullptr;
    return json_object_object_get_ex(m.body(), "nonce", &v) && json_object_get_string(v) == nonce;
}

void check_loop(Report &r, const zorv::Bus &bus, int family)
{
    int loop = 0;
    socklen_t len = sizeof loop;
    int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int name = family == AF_INET6 ? IPV6_MULTICAST_LOOP : IP_MULTICAST_LOOP;
    unsigned char small = 0;
    if (family == AF_INET) {
        len = sizeof small;
        getsockopt(bus.fd(), level, name, &small, &len);
        loop = small;
    } else {
        getsockopt(bus.fd(), level, name, &loop, &len);
    }
    if (loop != 0)
        r.line(Verdict::kOk, "loop-back",
               "on: programs on this host hear each other (off only with --no-loop)");
    else
        r.line(Verdict::kWarning, "loop-back",
               "off: programs on this host do not hear each other's messages");
}

// Joins, sends a message to itself and waits for it to come back; whether
// it came.
bool self_test(Report &r, const Args &a, const Security &sec, const std::string &where)
{
    zorv::BusConfig config{a.bus.group, a.bus.port, 0, true, a.bus.interface, {}};
    if (sec.key)
        config.keys.push_back(*sec.key);
    zorv::Error error;
    std::optional<zorv::Bus> bus = zorv::Bus::join(config, &error);
    if (!bus) {
        r.line(Verdict::kFault, "self-test",
               "cannot join " + a.bus.group + " port " + a.bus.port + where + ": " +
                   explain(error));
        return false;
    }
    auto g = parse_group(a.bus.group);
    check_loop(r, *bus, g ? g->family : AF_INET);
    zorv::Device me = tool_device("", "zorv.doctor", sec, sec.send_cipher);
    std::string nonce = random_address();
    double start = monotonic_now();
    if (!bus->send(me, "notify", "selfTest", self_test_body(nonce, a.largest), {}, &error)) {
        r.line(Verdict::kFault, "self-test",
               "cannot send to " + a.bus.group + where + ": " + explain(error));
        return false;
    }
    StopSignals stop;
    Received m;
    double end = start + kSelfTestSeconds;
    while (monotonic_now() < end) {
        if (!wait_readable(bus->fd(), stop, end - monotonic_now()))
            break;
        m.read(*bus);
        if (is_own(m, me.addr(), nonce)) {
            char ms[32];
            std::snprintf(ms, sizeof ms, "%.1f", (monotonic_now() - start) * 1000);
            r.line(Verdict::kOk, "self-test",
                   std::string("joined, sent ") + (sec.key ? "a signed" : "an unsigned") +
                       " message of " + std::to_string(m.length()) + " bytes" + where +
                       " and received it back in " + ms + " ms");
            return true;
        }
    }
    // Pointing to the lines above helps only where one of them names a
    // cause (a container stops multicast between hosts, not within one).
    bool named = r.faults() > 0 || r.warnings() > r.count_of("container", Verdict::kWarning);
    r.line(Verdict::kFault, "self-test",
           "joined and sent" + where + ", but the message did not come back within " +
               std::to_string(static_cast<int>(kSelfTestSeconds)) +
               " s: something on this host drops it" +
               (named ? " (see the lines above)"
                      : " that these checks do not read (a firewall rule that names an "
                        "address, a state or a mark; a security module; a policy outside the "
                        "host's firewall)"));
    return false;
}

// A missing MULTICAST flag is a fault, but on loopback, whose bus is this
// host's alone: there, when the self-test carried the bus all the same,
// it is a warning. (On any other interface the self-test's own message
// comes back inside the host whatever the flag, and shows nothing of the
// link.)
void weigh_multicast_flag(Report &r, bool self_test_ok, bool loopback)
{
    Row *flag = r.find("no-multicast-flag");
    if (flag == nullptr || !self_test_ok || !loopback)
        return;
    flag->verdict = Verdict::kWarning;
    flag->text += " (a warning: the self-test carried the bus here all the same)";
}

int run_doctor(Args &a)
{
    Security sec = resolve_security(a.bus);
    std::optional<GroupAddress> g = parse_group(a.bus.group);
    if (!g)
        usage_error("--group: \"" + a.bus.group + "\" is not a numeric multicast group");
    if (!a.json)
        std::printf("zorv doctor: group %s port %s (%s), messages up to %zu bytes%s\n",
                    a.bus.group.c_str(), a.bus.port.c_str(), family_name(g->family), a.largest,
                    sec.key ? ", signed" : "");
    Report r;
    check_container(r);
    std::optional<std::string> iface = check_route(r, a, *g);
    bool loopback = false;
    if (iface) {
        std::optional<InterfaceState> s = interface_state(*iface);
        if (!s) {
            r.line(Verdict::kFault, "no-interface", "there is no interface " + shown(*iface));
        } else {
            check_interface(r, *s);
            loopback = s->loopback;
            check_mtu(r, *s, g->family, a.largest);
            check_rp_filter(r, *iface, g->family);
        }
    }
    check_firewall(r, std::stoi(a.bus.port), g->family);
    check_receive_queue(r);
    weigh_multicast_flag(r, self_test(r, a, sec, iface ? " on " + shown(*iface) : ""), loopback);
    r.print(a.json);
    if (a.json)
        std::printf("{\"summary\":{\"faults\":%d,\"warnings\":%d,\"healthy\":%s}}\n", r.faults(),
                    r.warnings(), r.faults() == 0 ? "true" : "false");
    else if (r.faults() == 0)
        std::printf("healthy%s\n", r.warnings() > 0
                                       ? (": " + std::to_string(r.warnings()) +
                                          (r.warnings() == 1 ? " warning" : " warnings") + " above")
                                             .c_str()
                                       : "");
    else
        std::printf("%d %s found\n", r.faults(), r.faults() == 1 ? "fault" : "faults");
    return r.faults() == 0 ? 0 : 1;
}

} // namespace

void register_doctor(CLI::App &app, int &status)
{
    add_bus_command<Args>(
        app, status,
        {"doctor", "Check this host's multicast path for the bus, and say what to mend",
         kKeyOptions},
        [](CLI::App &cmd, Args &args) {
            cmd.add_option("--size", args.largest,
                           "Largest message of the bus in bytes, checked against the MTU")
                ->type_name("BYTES")
                ->capture_default_str()
                ->check(number_validator(1, 65507, "a size in bytes"));
            cmd.add_flag("-j,--json", args.json,
                         "One JSON object per check, then {\"summary\": {...}}");
        },
        run_doctor);
}

} // namespace zorvtool
