// SPDX-License-Identifier: MIT
// watch.cpp - the watch subcommand: follows the bus without end and keeps
// a table of the devices heard. On a terminal the table is redrawn in
// place (plain ANSI escapes); otherwise each change is one line: "+" for a
// new device, "-" for one gone, "=" for one changed, "!" for a source that
// only refused datagrams claimed, or a JSON object per line with --json.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "bus_command.hpp"
#include "bus_counters.hpp"
#include "common.hpp"
#include "deadlines.hpp"
#include "metrics.hpp"
#include "received.hpp"
#include "refusals.hpp"
#include "subcommands.hpp"
#include "table.hpp"
#include "saturating.hpp"
#include "wire_text.hpp"

namespace zorvtool {

using zorv::shared::apart_by_more_than;
using zorv::shared::saturating_sub;
using zorv::shared::whole_seconds;

namespace {

// How long a gone device stays in the terminal table, marked.
constexpr double kGoneLinger = 60;
// How often the terminal table is redrawn without news.
constexpr double kRedrawPeriod = 1;
// The window over which the devices spread their answers to the query at
// the start.
constexpr int64_t kAskSpreadMs = 250;
// Most sources listed only for their refusals: anyone may write any source
// into a datagram, and a flood of made-up ones must not grow the table
// without end. Refusals beyond are counted in the total alone.
constexpr std::size_t kMaxUnverified = 256;

// One device as far as the bus told.
struct Seen {
    std::string address;
    std::string type;
    std::string sender;
    double first = 0; // wall-clock times
    double last = 0;
    int64_t timeout = 0; // from its last alive notification, in seconds; 0: none
    time_t expires = 0;  // when it counts as gone; 0: never said
    std::size_t messages = 0;
    // Refused datagrams whose signature was verified as its own (too old, a
    // cipher not taken): what the device itself did.
    std::size_t refused = 0;
    // Refused datagrams that only claim its address (a wrong key, no key,
    // malformed): anyone may write any source, so they are counted apart
    // and shown as unverified, never as the device's own.
    std::size_t claimed = 0;
    bool gone = false;
    // Listed only for refused datagrams that claim its address: never
    // verified, so it is not a device of the table's count.
    bool unverified = false;
    std::string reason; // the last refusal of an unverified one
    double gone_at = 0;
    double timer = kUnarmed; // the time of its timer among the table's deadlines
};

// The table's columns, most important first: on a narrow terminal those
// at the end give way, so that a device, its type and whether it is
// alive show at 80 columns, then when it expires and when it was last
// heard (EXPIRES IN before LAST: it says when the device will go).
// Indexes into the heading of Watch::draw.
enum Column : std::size_t {
    kAddress,
    kType,
    kSender,
    kFirst,
    kLast,
    kTimeout,
    kExpiresIn,
    kMsgs,
    kRate,
    kRefused,
    kState
};
constexpr std::array<std::size_t, 11> kColumnWeight = {
    kAddress, kType, kState, kExpiresIn, kLast, kRefused, kSender, kMsgs, kTimeout, kFirst, kRate};

std::string count_text(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string seconds_text(double s) { return std::to_string(whole_seconds(s)) + " s"; }

// The colours of the terminal table's rows, by state: a gone device dim,
// one with refusals of its own red, a source that only refused datagrams
// claimed yellow; an alive device as the terminal writes.
constexpr const char *kGoneColour = "\033[2m";
constexpr const char *kRefusedColour = "\033[31m";
constexpr const char *kUnverifiedColour = "\033[33m";
constexpr const char *kPlainColour = "\033[0m";

// Whether the table is coloured: on a terminal, unless NO_COLOR is set to
// anything but nothing (no-color.org).
bool colour_wanted()
{
    const char *no = std::getenv("NO_COLOR");
    return no == nullptr || *no == '\0';
}

// The keys of the terminal table, as its help lines show them.
const char *const kKeyHelp[] = {
    "Keys: q quits, ? shows or hides these lines; Ctrl-C quits too.",
    "c shows or hides the counters: datagrams, bytes, refusals, devices.",
    "Rows: gone dim, with refusals of its own red, unverified yellow (not with NO_COLOR).",
};

// The start of the names of watch's series.
constexpr const char *kPrefix = "zorv_watch_";

class Watch {
public:
    // With verbose, off the terminal table, each refusal is named on stderr.
    Watch(const zorv::Device &acceptor, std::string_view own, bool json, bool terminal,
          bool verbose)
        : acceptor_(acceptor), own_(own), json_(json), terminal_(terminal),
          colour_(terminal && colour_wanted()),
          named_(verbose && !terminal ? [](const std::string &line) { say(line); }
                                      : std::function<void(const std::string &)>())
    {
    }

    void next(const zorv::Bus &bus)
    {
        double now = wall_now();
        bool verified = msg_.read(bus);
        counters_.count_read(msg_.length());
        if (!verified || !msg_.acceptable_to(acceptor_)) {
            if (verified)
                left_out();
            Refusal reason = verified ? msg_.not_taken(acceptor_) : msg_.refusal();
            counters_.count_refused(reason);
            named_.add(msg_, reason);
            charge(reason.text(), !verified, now);
            dirty_ = true;
            return;
        }
        counters_.count_taken(msg_.cipher());
        if (msg_.source() != own_)
            heard(now);
    }

    // The counters in the text format, for --metrics.
    std::string metrics() const
    {
        MetricsText t;
        counters_.write(t, kPrefix);
        auto [online, offline] = device_states();
        write_devices(t, kPrefix, online, offline);
        write_sample(t, kPrefix, "unverified_sources", "gauge",
                     "Sources listed only for refused datagrams that claim them.", unverified_);
        write_sample(t, kPrefix, "unsigned_devices_left_out", "gauge",
                     "Unsigned devices that the key leaves out.", unsigned_.devices());
        return t.text();
    }

    // The same counters as lines, for --stats and the c key.
    std::vector<std::string> stats() const
    {
        std::vector<std::string> lines = counters_.lines();
        auto [online, offline] = device_states();
        lines.push_back("devices " + std::to_string(online) + " online, " +
                        std::to_string(offline) + " offline, " + std::to_string(unverified_) +
                        " unverified; unsigned devices left out " +
                        std::to_string(unsigned_.devices()));
        return lines;
    }

    // Marks the devices whose time ran out, forgets those gone long ago:
    // in the order of their times, so that a datagram costs the same with
    // a hundred thousand devices as with ten.
    void expire()
    {
        double now = wall_now();
        while (auto addr = timers_.next(now)) {
            auto it = devices_.find(*addr);
            Seen &d = it->second;
            // Heard since its timer was set: due later.
            if (due(d) > now) {
                schedule(d);
                continue;
            }
            if (!d.unverified && !d.gone) {
                d.gone = true;
                d.gone_at = now;
                event('-', d);
                schedule(d);
                continue;
            }
            if (d.unverified)
                --unverified_;
            devices_.erase(it);
            dirty_ = true;
        }
    }

    // The terminal table, when something changed or it is time to.
    void draw(const BusOptions &bus)
    {
        double now = wall_now();
        if (!terminal_ || (!dirty_ && now - drawn_ < kRedrawPeriod))
            return;
        dirty_ = false;
        drawn_ = now;
        std::vector<Row> rows = {{"ADDRESS", "TYPE", "SENDER", "FIRST", "LAST", "TIMEOUT",
                                  "EXPIRES IN", "MSGS", "RATE", "REFUSED", "STATE"}};
        std::vector<const char *> colours = {nullptr};
        for (const auto &[addr, d] : devices_) {
            rows.push_back(row(d, now));
            colours.push_back(colour_of(d));
        }
        std::string screen = "\033[H";
        auto put = [&](const std::string &line, const char *colour = nullptr) {
            bool coloured = colour_ && colour != nullptr;
            screen += (coloured ? colour : "") + line.substr(0, width()) +
                      (coloured ? kPlainColour : "") + "\033[K\r\n";
        };
        put("zorv watch  " + bus.group + " port " + bus.port +
            (bus.interface.empty() ? "" : " on " + bus.interface) + "  " +
            count_text(devices_.size() - unverified_, "device", "devices") + ", " +
            (unverified_ > 0 ? std::to_string(unverified_) + " unverified, " : "") +
            std::to_string(counters_.refused()) + " refused  " + date_time_text(now).substr(0, 19) +
            "  ? keys");
        if (help_)
            for (const char *line : kKeyHelp)
                put(line);
        if (counters_shown_)
            for (const std::string &line : stats())
                put("Counters: " + line);
        put(unsigned_.text());
        std::vector<std::string> lines =
            aligned(fitting(rows, {kColumnWeight.begin(), kColumnWeight.end()}, width()));
        for (std::size_t i = 0; i < lines.size(); ++i)
            put(lines[i], colours[i]);
        screen += "\033[J";
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
    }

    // A key pressed at the terminal table: false for the one that quits.
    bool key(char k)
    {
        if (k == 'q' || k == 'Q')
            return false;
        if (k == 'c' || k == 'C') {
            counters_shown_ = !counters_shown_;
            dirty_ = true;
        }
        // ? shows the keys, and any key hides them again.
        bool show = k == '?' && !help_;
        dirty_ = dirty_ || show != help_;
        help_ = show;
        return true;
    }

private:
    // The verified devices of the table, alive and gone.
    std::pair<std::size_t, std::size_t> device_states() const
    {
        std::size_t online = 0;
        std::size_t offline = 0;
        for (const auto &[addr, d] : devices_)
            if (!d.unverified)
                ++(d.gone ? offline : online);
        return {online, offline};
    }

    static const char *colour_of(const Seen &d)
    {
        if (d.unverified)
            return kUnverifiedColour;
        if (d.gone)
            return kGoneColour;
        return d.refused > 0 ? kRefusedColour : nullptr;
    }

    // When something next happens to d: it runs out, or (on the terminal)
    // it leaves the table; infinity when nothing will.
    double due(const Seen &d) const
    {
        constexpr double kNever = std::numeric_limits<double>::infinity();
        if (d.unverified)
            return terminal_ ? d.last + kGoneLinger : kNever;
        if (!d.gone)
            return d.expires != 0 ? static_cast<double>(d.expires) : kNever;
        return terminal_ ? d.gone_at + kGoneLinger : kNever;
    }

    // A timer for d's next due time, unless one comes as early already.
    void schedule(Seen &d) { timers_.arm(d.address, due(d), d.timer); }

    // Counts an unsigned device left out (its own unsigned query aside);
    // off the terminal table, each new one is told on stderr.
    void left_out()
    {
        if (msg_.source() == own_ || !unsigned_.add(msg_, acceptor_))
            return;
        if (!terminal_ && unsigned_.devices() > told_) {
            told_ = unsigned_.devices();
            say(unsigned_.text());
        }
    }

    // Counts a refusal for the source that the datagram claims: whoever
    // signs with a wrong key or sends malformed messages is named by the
    // address it gives, and what could not be verified (unverified) is
    // counted apart from what the source verifiably did. A source not
    // listed yet is listed as unverified when the library refused the
    // datagram; the unsigned devices that a key leaves out are counted
    // apart, and a message too old is not news of a device.
    void charge(const std::string &reason, bool unverified, double now)
    {
        std::string addr(msg_.claimed_source());
        if (addr.empty() || addr == own_)
            return;
        auto it = devices_.find(addr);
        if (it == devices_.end()) {
            if (!unverified || unverified_ >= kMaxUnverified)
                return;
            ++unverified_;
            Seen &d = devices_[addr];
            d.address = addr;
            d.unverified = true;
            d.first = now;
            d.sender = msg_.sender();
            it = devices_.find(addr);
        }
        Seen &d = it->second;
        ++(unverified ? d.claimed : d.refused);
        if (d.unverified) {
            d.last = now;
            d.sender = msg_.sender();
            bool told = !d.reason.empty();
            d.reason = reason;
            if (!told)
                event('!', d);
            schedule(d);
        }
    }

    // An alive notification whose timeout has already run out, a goodbye
    // (timeout 0) above all: the device is gone now.
    bool says_gone() const
    {
        return msg_.msgType() == "notify" && msg_.action() == "alive" &&
               msg_.alive_timeout() != 0 && msg_.alive_timeout() <= std::time(nullptr);
    }

    void heard(double now)
    {
        std::string addr(msg_.source());
        if (says_gone()) {
            gone(addr, now);
            return;
        }
        auto [it, fresh] = devices_.try_emplace(addr);
        Seen &d = it->second;
        if (d.unverified) {
            // Heard verified at last: a new device, its refusals kept.
            fresh = true;
            --unverified_;
        }
        bool back = !fresh && d.gone;
        std::string sender = msg_.sender();
        bool changed = !fresh && !back && (d.type != msg_.devType() || d.sender != sender);
        if (fresh || back) {
            // What refused datagrams claimed of the address stays counted.
            std::size_t refused = d.refused;
            std::size_t claimed = d.claimed;
            d = Seen{};
            d.address = addr;
            d.first = now;
            d.refused = refused;
            d.claimed = claimed;
        }
        d.type = msg_.devType();
        d.sender = sender;
        d.last = now;
        ++d.messages;
        if (msg_.msgType() == "notify" && msg_.action() == "alive" && msg_.alive_timeout() != 0) {
            int64_t timeout = saturating_sub(static_cast<int64_t>(msg_.alive_timeout()),
                                             static_cast<int64_t>(std::time(nullptr)));
            changed = changed || (!fresh && !back && d.timeout != timeout && d.timeout != 0 &&
                                  apart_by_more_than(d.timeout, timeout, 1));
            d.timeout = timeout;
            d.expires = msg_.alive_timeout();
        }
        dirty_ = true;
        schedule(d);
        if (fresh || back)
            event('+', d);
        else if (changed)
            event('=', d);
    }

    void gone(const std::string &addr, double now)
    {
        auto it = devices_.find(addr);
        if (it == devices_.end() || it->second.gone || it->second.unverified)
            return; // never listed as a device: nothing to take off
        Seen &d = it->second;
        d.last = now;
        ++d.messages;
        d.gone = true;
        d.gone_at = now;
        d.expires = 0;
        dirty_ = true;
        schedule(d);
        event('-', d);
    }

    Row row(const Seen &d, double now) const
    {
        double span = now - d.first;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.2f/s",
                      span >= 1 ? static_cast<double>(d.messages) / span : 0.0);
        if (d.unverified)
            return {printable(d.address),
                    "-",
                    d.sender,
                    date_time_text(d.first).substr(11, 8),
                    date_time_text(d.last).substr(11, 8),
                    "-",
                    "-",
                    "0",
                    "-",
                    std::to_string(d.claimed),
                    "unverified"};
        return {printable(d.address),
                printable(d.type),
                d.sender,
                date_time_text(d.first).substr(11, 8),
                date_time_text(d.last).substr(11, 8),
                d.timeout == 0 ? "-" : seconds_text(static_cast<double>(d.timeout)),
                d.expires == 0 || d.gone
                    ? "-"
                    : seconds_text(std::max(0.0, static_cast<double>(d.expires) - now)),
                std::to_string(d.messages),
                rate,
                refused_text(d),
                d.gone ? "gone" : "alive"};
    }

    // The refusals of a verified device: its own, and apart those that only
    // claim its address: "2", "0 +5 unverified".
    static std::string refused_text(const Seen &d)
    {
        std::string t = std::to_string(d.refused);
        if (d.claimed > 0)
            t += " +" + std::to_string(d.claimed) + " unverified";
        return t;
    }

    // One line about a change, when not on the terminal table.
    void event(char kind, const Seen &d) const
    {
        if (terminal_)
            return;
        double now = wall_now();
        if (json_) {
            zorv::Json o = zorv::Json::object();
            auto put = [&](const char *key, std::string_view v) {
                json_object_object_add(o.get(), key, zorv::Json::string(v).release());
            };
            put("event", std::string(1, kind));
            json_object_object_add(o.get(), "time",
                                   json_object_new_int64(static_cast<int64_t>(now)));
            put("address", d.address);
            if (d.unverified) {
                // Only what refused datagrams claim: no type, no timeout.
                json_object_object_add(o.get(), "verified", json_object_new_boolean(0));
                put("sender", d.sender);
                put("reason", d.reason);
                json_object_object_add(o.get(), "refused",
                                       json_object_new_int64(static_cast<int64_t>(d.claimed)));
                std::printf("%s\n", json_text(o.get()).c_str());
                return;
            }
            put("type", d.type);
            put("sender", d.sender);
            json_object_object_add(o.get(), "timeout",
                                   d.timeout == 0 ? nullptr : json_object_new_int64(d.timeout));
            json_object_object_add(o.get(), "messages",
                                   json_object_new_int64(static_cast<int64_t>(d.messages)));
            json_object_object_add(o.get(), "refused",
                                   json_object_new_int64(static_cast<int64_t>(d.refused)));
            json_object_object_add(o.get(), "refusedUnverified",
                                   json_object_new_int64(static_cast<int64_t>(d.claimed)));
            std::printf("%s\n", json_text(o.get()).c_str());
            return;
        }
        if (d.unverified) {
            std::printf("%c %s  %s  -  %s  refused: %s, source unverified\n", kind,
                        date_time_text(now).c_str(), printable(d.address).c_str(), d.sender.c_str(),
                        d.reason.c_str());
            return;
        }
        std::printf("%c %s  %s  %s  %s  timeout %s\n", kind, date_time_text(now).c_str(),
                    printable(d.address).c_str(), printable(d.type).c_str(), d.sender.c_str(),
                    d.timeout == 0 ? "-" : seconds_text(static_cast<double>(d.timeout)).c_str());
    }

    static std::size_t width()
    {
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            return ws.ws_col;
        return 1000;
    }

    const zorv::Device &acceptor_;
    std::string_view own_; // the query's source, not a device of the bus
    bool json_;
    bool terminal_;
    bool colour_;
    bool help_ = false;           // the key lines shown
    bool counters_shown_ = false; // the counters' lines shown
    Received msg_;
    std::map<std::string, Seen> devices_;
    Deadlines<std::string> timers_{[this](const std::string &address) -> double * {
        auto it = devices_.find(address);
        return it == devices_.end() ? nullptr : &it->second.timer;
    }};
    std::size_t unverified_ = 0; // entries of devices_ listed only for refusals
    BusCounters counters_;
    Refusals named_;
    UnsignedLeftOut unsigned_;
    std::size_t told_ = 0; // unsigned devices told of on stderr
    bool dirty_ = true;
    double drawn_ = 0;
};

// The terminal's own screen, kept while the table is on the alternate one.
class AlternateScreen {
public:
    explicit AlternateScreen(bool on) : on_(on)
    {
        if (on_)
            std::fputs("\033[?1049h\033[?25l", stdout);
    }
    ~AlternateScreen()
    {
        if (on_)
            std::fputs("\033[?25h\033[?1049l", stdout);
        std::fflush(stdout);
    }
    AlternateScreen(const AlternateScreen &) = delete;
    AlternateScreen &operator=(const AlternateScreen &) = delete;

private:
    bool on_;
};

// The keys typed at the terminal table, one at a time without Enter and
// without echo, while it lasts; nothing when standard input is no
// terminal.
class Keys {
public:
    explicit Keys(bool on) : on_(on && isatty(STDIN_FILENO) != 0)
    {
        if (!on_ || tcgetattr(STDIN_FILENO, &saved_) != 0) {
            on_ = false;
            return;
        }
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        on_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~Keys()
    {
        if (on_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;

    // The next key typed, or 0 when none is waiting.
    char next() const
    {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        char k = 0;
        if (!on_ || poll(&p, 1, 0) != 1 || read(STDIN_FILENO, &k, 1) != 1)
            return 0;
        return k;
    }

private:
    bool on_;
    termios saved_{};
};

// Asks the bus once who is there, so that the devices already on it show
// at once rather than at their next announcement; with a key, signed and
// unsigned, as the devices may take either only.
void ask_once(const zorv::Bus &bus, const zorv::Device &asker, const zorv::Device &unsigned_asker,
              bool both)
{
    auto body = [] {
        zorv::Json b = zorv::Json::object();
        json_object_object_add(b.get(), "spreadMs", json_object_new_int64(kAskSpreadMs));
        return b;
    };
    bus.send(asker, "request", "isAlive", body(), {});
    if (both)
        bus.send(unsigned_asker, "request", "isAlive", body(), {});
}

} // namespace

void register_watch(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        bool json = false;
        CounterOptions counters;
    };
    add_bus_command<Args>(
        app, status,
        {"watch", "Follow the devices of the bus: a live table on a terminal, else event lines",
         kReceiving},
        [](CLI::App &cmd, Args &args) {
            cmd.add_flag("-j,--json", args.json, "One JSON object per event, also on a terminal");
            add_counter_options(cmd, args.counters);
        },
        [](Args &args) {
            Security sec = resolve_security(args.bus);
            zorv::Device acceptor =
                tool_device(std::string(Zorv_ADDR_LEN, '0'), "zorv.watch", sec, Zorv_CIPHER_NONE);
            bool terminal = !args.json && isatty(STDOUT_FILENO) != 0;
            BusSession session(args.bus, sec, {.keyed = true, .announced = !terminal});
            show_library_lines(false); // refusals are counted in the table
            uint32_t ask_cipher = sec.key ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
            zorv::Device asker = tool_device("", "zorv.watch", sec, ask_cipher);
            zorv::Device unsigned_asker =
                tool_device(std::string(asker.addr()), "zorv.watch", sec, Zorv_CIPHER_NONE);
            Watch watch(acceptor, asker.addr(), args.json, terminal, args.bus.verbose);
            std::unique_ptr<MetricsServer> metrics =
                metrics_server(args.counters.metrics, [&watch] { return watch.metrics(); });
            ask_once(session.bus, asker, unsigned_asker, sec.key.has_value());
            {
                AlternateScreen screen(terminal);
                Keys keys(terminal);
                while (!session.stop.stopped()) {
                    if (char k = keys.next(); k != 0 && !watch.key(k))
                        break;
                    watch.draw(args.bus);
                    if (wait_readable(session.bus.fd(), session.stop, terminal ? 0.2 : 0.5,
                                      metrics.get()))
                        watch.next(session.bus);
                    watch.expire();
                }
            }
            // Once the terminal has its own screen back.
            if (args.counters.stats) {
                std::fflush(stdout);
                say_stats(watch.stats());
            }
            return 0;
        });
}

} // namespace zorvtool
