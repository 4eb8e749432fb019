// SPDX-License-Identifier: MIT
// monitor.cpp - the monitor subcommand: one line per datagram on the bus,
// what the library made of it and, for a refused one, why.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "options.hpp"
#include "zorv.hpp"

namespace zorvtool {

// Listens on the bus and prints a line per datagram, taken or refused, then a summary. The
// callback settles the options, joins the bus and loops: wait for the socket, then let
// Monitor::next peek at the datagram, read it through the library and classify it. A message that
// the library verified still goes through filtered(); a refused one takes its reason from the
// captured log, or from silent_reason on the peeked copy when nothing was logged. Both paths feed
// one Summary, which also drives the --count limit.
void register_monitor(CLI::App &app, int &status);

namespace {

// The largest datagram, as the library reads it.
constexpr std::size_t kMaxDatagram = 65536;

// An absent key and a value that is not a JSON string come out alike: empty text and *present
// false. The copy goes by length, so a zero byte inside the value does not cut it short.
std::string string_field(json_object *header, const char *key, bool *present)
{
    json_object *value = nullptr;
    *present = json_object_object_get_ex(header, key, &value) &&
               json_object_is_type(value, json_type_string);
    return *present ? std::string(json_object_get_string(value),
                                  static_cast<std::size_t>(json_object_get_string_len(value)))
                    : std::string();
}

// Why the library refused a datagram without saying so: it parsed and its
// header was well formed, so one of the silent checks failed. The copy of
// the datagram tells which.
std::string silent_reason(const std::string &datagram, bool have_key, std::string *source)
{
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new_ex(32),
                                                                json_tokener_free);
    zorv::Json msg = zorv::Json::adopt(
        json_tokener_parse_ex(tok.get(), datagram.data(), static_cast<int>(datagram.size())));
    json_object *header = nullptr;
    if (!json_object_object_get_ex(msg.get(), "header", &header))
        return "refused";
    // Stored before the checks, so the caller can name the sender even when the version is the
    // reason. A missing source stays empty and, with the right version, ends as "source not 36
    // bytes".
    bool present = false;
    *source = string_field(header, "source", &present);
    if (string_field(header, "version", &present) != "0.4")
        return "wrong version";
    if (source->size() != Zorv_ADDR_LEN)
        return "source not 36 bytes";
    std::string cipher = string_field(header, "cipher", &present);
    std::string signature = string_field(header, "signature", &present);
    // An unsigned message must have an empty signature: "ab" gives "signature not empty", while ""
    // leaves nothing here to explain the refusal, hence the plain "refused".
    if (cipher == "none")
        return signature.empty() ? "refused" : "signature not empty";
    if (cipher != "hmac-sha256")
        return "unknown cipher";
    if (!have_key)
        return "signed, no key";
    // Reached by elimination, nothing is recomputed: version, source length and cipher passed and
    // a key is held, so the signature is what remains.
    return "bad signature";
}

// accepted plus the counts in refused comes to datagrams, as next() files a datagram under exactly
// one of them. The map keeps the reasons sorted by text.
struct Summary {
    std::size_t datagrams = 0;
    std::size_t accepted = 0;
    std::map<std::string, std::size_t> refused;
};

// Holds references to the bus and the Security, so both must outlive it; register_monitor declares
// them first.
class Monitor {
public:
    Monitor(const zorv::Bus &bus, const Security &sec, bool json)
        : bus_(bus), sec_(sec), json_(json), buf_(kMaxDatagram + 1, '\0')
    {
        // Cipher and age are checked as a device would (Zorv_accept_msg),
        // with an empty target list: the monitor listens to everything.
        no_targets_ = zorv::Json::array();
        zorv::DeviceConfig config;
        config.addr = std::string(Zorv_ADDR_LEN, '0');
        config.devType = "zorv.monitor";
        config.enabledCiphers = sec.accept;
        config.timestampAge = sec.max_age;
        filter_.emplace(std::move(*zorv::Device::create(std::move(config))));
    }

    // Reads and reports one datagram.
    void next()
    {
        double now = wall_now();
        // The peek must come before bus_.read(), which takes the datagram off the queue: after a
        // silent refusal this copy is what silent_reason examines. MSG_DONTWAIT keeps a wake-up
        // with nothing to read from blocking here.
        ssize_t peeked = recv(bus_.fd(), buf_.data(), kMaxDatagram, MSG_PEEK | MSG_DONTWAIT);
        // Saved at once, since the calls that follow may overwrite errno.
        int peek_errno = errno;
        std::optional<zorv::Message> m;
        std::string logged;
        {
            LogCapture capture;
            m = bus_.read();
            logged = capture.joined();
        }
        // A failed receive is counted as well, so it too uses up --count.
        ++summary_.datagrams;
        if (m) {
            std::string reason = filtered(*m);
            if (reason.empty()) {
                ++summary_.accepted;
                print_accepted(now, *m);
            } else {
                refused(now, reason, std::string(m->source()), peeked);
            }
            return;
        }
        std::string source;
        // A failed peek outranks the log line, and the log line outranks silent_reason. The
        // negative size must be ruled out first, before the cast to size_t below.
        std::string reason = logged;
        if (peeked < 0)
            reason = std::string("receive error: ") + std::strerror(peek_errno);
        else if (reason.empty())
            reason = silent_reason(std::string(buf_.data(), static_cast<std::size_t>(peeked)),
                                   bus_.has_key(), &source);
        refused(now, reason, source, peeked);
    }

    void print_summary(double seconds) const
    {
        double rate = seconds > 0 ? static_cast<double>(summary_.datagrams) / seconds : 0;
        if (json_) {
            zorv::Json refused = zorv::Json::object();
            for (const auto &[reason, n] : summary_.refused)
                json_object_object_add(refused.get(), reason.c_str(),
                                       json_object_new_int64(static_cast<int64_t>(n)));
            zorv::Json inner = zorv::Json::object();
            json_object_object_add(inner.get(), "datagrams",
                                   json_object_new_int64(static_cast<int64_t>(summary_.datagrams)));
            json_object_object_add(inner.get(), "accepted",
                                   json_object_new_int64(static_cast<int64_t>(summary_.accepted)));
            // json_object_object_add takes over the reference it is given, hence release():
            // otherwise both objects would free it.
            json_object_object_add(inner.get(), "refused", refused.release());
            json_object_object_add(inner.get(), "rate", decimal(rate, "%.3f").release());
            json_object_object_add(inner.get(), "seconds", decimal(seconds, "%.3f").release());
            zorv::Json outer = zorv::Json::object();
            json_object_object_add(outer.get(), "summary", inner.release());
            std::printf("%s\n", outer.dump(kJsonFlags).c_str());
            return;
        }
        std::size_t refused = summary_.datagrams - summary_.accepted;
        std::printf("--- %zu datagrams in %.1f s (%.1f/s): %zu accepted, %zu refused\n",
                    summary_.datagrams, seconds, rate, summary_.accepted, refused);
        for (const auto &[reason, n] : summary_.refused)
            std::printf("    %6zu  %s\n", n, reason.c_str());
    }

    std::size_t datagrams() const { return summary_.datagrams; }

private:
    // Why a verified message is still refused: empty when it passes.
    std::string filtered(const zorv::Message &m) const
    {
        // With no targets given, a refusal comes down to cipher or age, and testing the cipher bit
        // again tells which: a signed message while accept holds just the none bit gives "cipher
        // not accepted".
        if (Zorv_accept_msg(filter_->info(), no_targets_.get(), m.cipher_flag(), m.timestamp()))
            return {};
        return (sec_.accept & m.cipher_flag()) == 0 ? "cipher not accepted" : "too old";
    }

    void refused(double now, const std::string &reason, const std::string &source, ssize_t size)
    {
        ++summary_.refused[reason];
        if (json_) {
            // The closing brace waits for the last printf, because two fields are optional: size
            // is negative after a failed peek, and source stays empty when the reason came from
            // the log.
            std::string line = "{\"accepted\":false,\"time\":" + decimal(now, "%.6f").dump() +
                               ",\"reason\":" + json_quote(reason);
            if (size >= 0)
                line += ",\"size\":" + std::to_string(size);
            if (!source.empty())
                line += ",\"source\":" + json_quote(source);
            std::printf("%s}\n", line.c_str());
            return;
        }
        std::printf("%s  refused  %s", clock_text(now).c_str(), reason.c_str());
        if (size >= 0)
            std::printf("  (%zd bytes%s%s)", size, source.empty() ? "" : " from ", source.c_str());
        std::printf("\n");
    }

    void print_accepted(double now, const zorv::Message &m) const
    {
        json_object *body = m.body();
        if (json_) {
            zorv::Json o = zorv::Json::object();
            json_object_object_add(o.get(), "accepted", json_object_new_boolean(1));
            json_object_object_add(o.get(), "time", decimal(now, "%.6f").release());
            json_object_object_add(o.get(), "timestamp", json_object_new_int64(m.timestamp()));
            auto put = [&](const char *key, std::string_view v) {
                json_object_object_add(o.get(), key, zorv::Json::string(v).release());
            };
            put("source", m.source());
            put("devType", m.devType());
            put("msgType", m.msgType());
            put("action", m.action());
            put("cipher", m.cipher());
            // The new object drops what it holds when freed, while m keeps its own targets and
            // body, so both need a further reference.
            json_object_object_add(o.get(), "targets",
                                   zorv::Json::share(m.targets().get()).release());
            json_object_object_add(o.get(), "body", zorv::Json::share(body).release());
            std::printf("%s\n", o.dump(kJsonFlags).c_str());
            return;
        }
        // Targets a and b print as "a,b", an empty list as "*".
        std::string targets;
        for (std::string_view t : m.targets())
            targets += (targets.empty() ? "" : ",") + std::string(t);
        std::printf("%s  %.*s  %.*s  %.*s/%.*s  %.*s  to %s  %s\n", clock_text(now).c_str(),
                    int(m.source().size()), m.source().data(), int(m.devType().size()),
                    m.devType().data(), int(m.msgType().size()), m.msgType().data(),
                    int(m.action().size()), m.action().data(), int(m.cipher().size()),
                    m.cipher().data(), targets.empty() ? "*" : targets.c_str(),
                    body == nullptr ? "-" : json_object_to_json_string_ext(body, kJsonFlags));
    }

    // A number printed with the given format rather than all its digits.
    static zorv::Json decimal(double v, const char *format)
    {
        char text[64];
        std::snprintf(text, sizeof text, format, v);
        // json-c copies text and prints it in place of its own rendering, so the local buffer may
        // go: 2.5 with "%.3f" comes out as 2.500.
        return zorv::Json::adopt(json_object_new_double_s(v, text));
    }

    const zorv::Bus &bus_;
    const Security &sec_;
    bool json_;
    std::string buf_;
    zorv::Json no_targets_;
    std::optional<zorv::Device> filter_;
    Summary summary_;
};

} // namespace

void register_monitor(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        bool json = false;
        std::size_t count = 0;
        double seconds = 0;
    };
    // Parsing happens after this function returns and writes into *args, so the callback's copy of
    // the pointer keeps it alive. status is captured by reference and must last as long.
    auto args = std::make_shared<Args>();
    auto *cmd =
        app.add_subcommand("monitor", "Print every datagram on the bus, accepted or refused");
    cmd->add_flag("--json", args->json, "One JSON object per line");
    cmd->add_option("--count", args->count, "Stop after this many datagrams (0: no limit)");
    cmd->add_option("--for", args->seconds, "Stop after this many seconds (0: no limit)")
        ->check(CLI::NonNegativeNumber);
    add_bus_options(*cmd, args->bus);
    cmd->callback([args, &status] {
        Security sec = resolve_security(args->bus);
        StopSignals stop;
        zorv::Bus bus = join_bus(args->bus, sec.key);
        // Must follow join_bus, which points the log at stderr under --verbose.
        Zorv_error_log = nullptr; // the monitor reports the lines itself
        // A deep receive queue, so that a burst is counted rather than lost
        // before the monitor sees it (beyond the system's limit only with
        // the privilege for it).
        int depth = 8 << 20;
        // 8 << 20 is 8388608 bytes, in place of the 1 MiB that join_bus asked for. Where the
        // forced form fails, the plain one gets what the system allows.
        if (setsockopt(bus.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &depth, sizeof depth) != 0)
            setsockopt(bus.fd(), SOL_SOCKET, SO_RCVBUF, &depth, sizeof depth);
        Monitor monitor(bus, sec, args->json);
        double start = monotonic_now();
        // -1 marks no deadline. With --for 5 and a start of 100, end is 105, and at 103.5 the wait
        // below is given 1.5.
        double end = args->seconds > 0 ? start + args->seconds : -1;
        while (args->count == 0 || monitor.datagrams() < args->count) {
            double left = end < 0 ? -1 : end - monotonic_now();
            if (end >= 0 && left <= 0)
                break;
            // False without a stop request goes back to the top, where the time left is worked out
            // afresh and a passed deadline ends the loop.
            if (!wait_readable(bus.fd(), stop, left)) {
                if (stop.stopped())
                    break;
                continue;
            }
            monitor.next();
        }
        // A stop signal, the count and the deadline all leave the loop this way, so the summary is
        // printed in all three cases.
        monitor.print_summary(monotonic_now() - start);
        status = 0;
    });
}

} // namespace zorvtool
