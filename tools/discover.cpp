// SPDX-License-Identifier: MIT
// discover.cpp - the discover subcommand. The is-alive query is a
// "request"/"isAlive" message, body {"devTypes": [...]} when it is for some
// types only; every device that it concerns answers with its alive
// notification, and is then asked for its description.
#include "discover.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include <unistd.h>

#include "bus_command.hpp"
#include "received.hpp"
#include "refusals.hpp"
#include "subcommands.hpp"
#include "table.hpp"
#include "validate.hpp"
#include "saturating.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

zorv::Json types_array(const std::vector<std::string> &types)
{
    zorv::Json array = zorv::Json::array();
    for (const std::string &t : types)
        json_object_array_add(array.get(), zorv::Json::string(t).release());
    return array;
}

// The body of the query: the type list, or none for every device.
zorv::Json query_body(const std::vector<std::string> &types)
{
    if (types.empty())
        return {};
    zorv::Json body = zorv::Json::object();
    json_object_object_add(body.get(), "devTypes", types_array(types).release());
    return body;
}

std::optional<std::string> body_string(const Received &m, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(m.body(), key, &value) ||
        !json_object_is_type(value, json_type_string))
        return std::nullopt;
    return std::string(json_object_get_string(value));
}

class Discovery {
public:
    Discovery(const zorv::Bus &bus, const std::vector<const zorv::Device *> &askers,
              const std::vector<std::string> &types, bool verbose)
        : bus_(bus), askers_(askers), me_(*askers.front()), types_(types), verbose_(verbose),
          refused_(verbose ? note : std::function<void(const std::string &)>())
    {
        // A message with just the query's body, to match answering types
        // the way a device matches itself.
        filter_ = zorv::Json::object();
        if (!types.empty())
            json_object_object_add(filter_.get(), "body", query_body(types).release());
    }

    void query()
    {
        for (const zorv::Device *asker : askers_)
            send(*asker, "isAlive", query_body(types_), {});
    }

    // Asks again every device whose description has not come yet.
    void describe_missing()
    {
        for (auto &[addr, f] : found_)
            if (!f.described)
                fresh_[f.cipher].push_back(addr);
        describe_fresh();
    }

    // True while devices that answered wait for their first request.
    bool has_fresh() const { return !fresh_.empty(); }

    // Asks the devices heard since the last request for their description,
    // many to a request, in the cipher that each answered with: every
    // device of the bus reads every request, so one per device would cost
    // the bus a datagram per device and pair.
    void describe_fresh()
    {
        for (auto &[cipher, addrs] : fresh_) {
            const zorv::Device &asker = asker_for(cipher);
            for (std::size_t i = 0; i < addrs.size(); i += kTargetsPerRequest) {
                auto first = addrs.begin() + static_cast<std::ptrdiff_t>(i);
                auto last = addrs.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(addrs.size(), i + kTargetsPerRequest));
                send(asker, "getDescription", {}, std::vector<std::string>(first, last));
            }
        }
        fresh_.clear();
    }

    void next()
    {
        if (!msg_.read(bus_)) {
            refused(msg_.reason());
            return;
        }
        if (msg_.source() == me_.addr())
            return;
        if (!msg_.concerns(me_)) {
            if (!msg_.acceptable_to(me_))
                refused(msg_.not_taken_reason(me_));
            return;
        }
        if (!Zorv_isAliveDevType_match(filter_.get(), std::string(msg_.devType()).c_str()))
            return;
        if (msg_.msgType() == "notify" && msg_.action() == "alive")
            alive();
        else if (msg_.msgType() == "reply" && msg_.action() == "getDescription")
            described();
    }

    std::size_t count() const { return found_.size(); }

    Discovered result() const
    {
        Discovered out;
        for (const auto &[addr, f] : found_)
            out.found.push_back(f);
        out.refused = refused_.counts();
        return out;
    }

private:
    void alive()
    {
        std::string addr(msg_.source());
        auto [it, fresh] = found_.try_emplace(addr);
        Found &f = it->second;
        f.address = addr;
        f.type = msg_.devType();
        f.sender = msg_.sender();
        f.cipher = msg_.cipher();
        f.expires = msg_.alive_timeout();
        if (fresh) {
            std::vector<std::string> &batch = fresh_[f.cipher];
            batch.push_back(addr);
            if (batch.size() == kTargetsPerRequest)
                describe_fresh();
        }
    }

    void described()
    {
        auto it = found_.find(std::string(msg_.source()));
        if (it == found_.end())
            return; // only what answered the query is listed
        Found &f = it->second;
        f.type = msg_.devType();
        f.vendor = body_string(msg_, "vendorId");
        f.product = body_string(msg_, "productId");
        f.version = body_string(msg_, "version");
        f.described = true;
    }

    // The asker that sends in cipher, or the first.
    const zorv::Device &asker_for(const std::string &cipher) const
    {
        for (const zorv::Device *asker : askers_)
            if (asker->config().sendCipher == cipher_code_of(cipher))
                return *asker;
        return me_;
    }

    void refused(const std::string &reason) { refused_.add(msg_, reason); }

    static void note(const std::string &what)
    {
        std::fprintf(stderr, "zorv discover: %s\n", what.c_str());
    }

    // Sends to targets, or to every device when there are none.
    void send(const zorv::Device &asker, const char *action, zorv::Json body,
              const std::vector<std::string> &targets)
    {
        // A signed device takes a copy of a request it has already answered
        // for a replay: two requests sent within one second would be the
        // same bytes. A number of its own makes every request unique, so
        // that asking again after a loss is heard.
        if (asker.config().sendCipher == Zorv_CIPHER_HMAC_SHA256) {
            if (!body)
                body = zorv::Json::object();
            json_object_object_add(body.get(), "nonce", json_object_new_int64(++nonce_));
        }
        std::string why;
        bool ok = succeeded(
            [&] { bus_.publish(asker, "request", action, std::move(body), targets); }, &why);
        std::string to;
        for (const std::string &t : targets)
            to += (to.empty() ? " to " : ", ") + printable(t);
        if (!ok)
            warn(std::string("could not send ") + action + (why.empty() ? "" : ": " + why));
        else if (verbose_)
            note(std::string("sent ") + action + " (" +
                 zorv::cipher_name(asker.config().sendCipher) + ")" + to);
    }

    // Addresses in one request: with its header it stays within one
    // Ethernet frame, so that a lost fragment never takes the rest along.
    static constexpr std::size_t kTargetsPerRequest = 25;
    int64_t nonce_ = 0;

    const zorv::Bus &bus_;
    const std::vector<const zorv::Device *> &askers_;
    const zorv::Device &me_;
    const std::vector<std::string> &types_;
    bool verbose_;
    zorv::Json filter_;
    Received msg_;
    std::map<std::string, Found> found_;
    std::map<std::string, std::vector<std::string>> fresh_; // by cipher
    Refusals refused_;
};

// "found 3, 1.2 s left" on one line of the terminal, redrawn in place.
void show_progress(std::size_t found, double left)
{
    std::fprintf(stderr, "\r\033[Kdiscovering: %zu found, %.1f s left", found, std::max(0.0, left));
    std::fflush(stderr);
}

std::string or_dash(const std::optional<std::string> &s) { return s ? printable(*s) : "-"; }

} // namespace

Discovered discover(const zorv::Bus &bus, const std::vector<const zorv::Device *> &askers,
                    const std::vector<std::string> &types, double wait, StopSignals &stop,
                    DiscoveryNotes notes)
{
    Discovery d(bus, askers, types, notes.verbose);
    // Lost datagrams are made up for by asking again: the query at every
    // tenth of the first half of the wait, the missing descriptions at
    // every tenth after the start. Devices announce themselves on every
    // query, so the traffic stays a few datagrams per device.
    constexpr int kSteps = 10;
    constexpr int kQuerySteps = kSteps / 2 + 1;
    constexpr double kProgressPeriod = 0.1;
    double start = monotonic_now();
    double next_progress = start;
    int next = 0;
    for (;;) {
        double elapsed = monotonic_now() - start;
        while (next < kSteps && wait * next / kSteps <= elapsed) {
            if (next < kQuerySteps)
                d.query();
            if (next > 0)
                d.describe_missing();
            ++next;
        }
        if (notes.progress && start + elapsed >= next_progress) {
            show_progress(d.count(), wait - elapsed);
            next_progress = start + elapsed + kProgressPeriod;
        }
        if (elapsed >= wait || stop.stopped())
            break;
        double until = next < kSteps ? wait * next / kSteps : wait;
        if (notes.progress)
            until = std::min(until, next_progress - start);
        // The devices heard are asked for their descriptions once the
        // answers that came together have all been read.
        if (wait_readable(bus.fd(), stop, d.has_fresh() ? 0 : until - elapsed))
            d.next();
        else if (d.has_fresh())
            d.describe_fresh();
    }
    if (notes.progress)
        std::fputs("\r\033[K", stderr);
    return d.result();
}

void print_found(const std::vector<Found> &found, bool json)
{
    time_t now = std::time(nullptr);
    if (json) {
        zorv::Json array = zorv::Json::array();
        for (const Found &f : found) {
            zorv::Json o = zorv::Json::object();
            auto put = [&](const char *key, const std::optional<std::string> &v) {
                json_object_object_add(o.get(), key,
                                       v ? zorv::Json::string(*v).release() : nullptr);
            };
            put("address", f.address);
            put("type", f.type);
            put("vendor", f.vendor);
            put("product", f.product);
            put("version", f.version);
            json_object_object_add(
                o.get(), "expires_in",
                f.expires == 0 ? nullptr : json_object_new_int64(saturating_sub(f.expires, now)));
            put("sender", f.sender);
            put("cipher", f.cipher);
            json_object_array_add(array.get(), o.release());
        }
        std::printf("%s\n", json_text(array.get()).c_str());
        return;
    }
    std::vector<Row> rows = {
        {"ADDRESS", "TYPE", "VENDOR", "PRODUCT", "VERSION", "EXPIRES IN", "CIPHER", "SENDER"}};
    for (const Found &f : found)
        rows.push_back(
            {printable(f.address), printable(f.type), or_dash(f.vendor), or_dash(f.product),
             or_dash(f.version),
             f.expires == 0 ? "-" : std::to_string(saturating_sub(f.expires, now)) + " s",
             printable(f.cipher), f.sender});
    for (const std::string &line : aligned(rows))
        std::printf("%s\n", line.c_str());
}

namespace {

struct Args {
    BusOptions bus;
    std::string types;
    double wait = 2;
    bool json = false;
    std::string as;
    std::size_t expect = 0;
};

void add_discover_options(CLI::App &cmd, Args &args)
{
    cmd.add_option("-t,--types", args.types,
                   "Comma list of device types to ask for (prefix.any, any.any match many)")
        ->type_name("LIST")
        ->check(validator(devtype_list_problem));
    cmd.add_option("-w,--wait", args.wait, "Seconds to wait for answers (0-3600)")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(number_validator(0, 3600, "seconds"));
    cmd.add_flag("-j,--json", args.json, "Print one JSON array instead of a table");
    cmd.add_option("--as", args.as, "Own address (default: a random one)")
        ->type_name("ADDRESS")
        ->check(validator(address_problem));
    cmd.add_option("--expect", args.expect,
                   "Exit with status 1 when fewer devices than this answered")
        ->type_name("N")
        ->check(validator(count_problem));
}

int run_discover(const Args &args)
{
    Security sec = resolve_security(args.bus);
    zorv::Device me = tool_device(args.as, "zorv.tool", sec, sec.send_cipher);
    // With a key and no --cipher, ask both ways: a device that takes
    // signed queries only and one that takes unsigned ones only both
    // answer, and the table shows how each did.
    std::optional<zorv::Device> unsigned_me;
    std::vector<const zorv::Device *> askers = {&me};
    if (sec.key && !sec.cipher_given) {
        unsigned_me.emplace(
            tool_device(std::string(me.addr()), "zorv.tool", sec, Zorv_CIPHER_NONE));
        askers.push_back(&*unsigned_me);
    }
    BusSession session(args.bus, "discover", sec);
    DiscoveryNotes notes{args.bus.verbose, !args.bus.quiet && isatty(STDERR_FILENO) != 0};
    Discovered result =
        discover(session.bus, askers, split_list(args.types), args.wait, session.stop, notes);
    print_found(result.found, args.json);
    std::fflush(stdout);
    if (!result.refused.empty() && !args.bus.quiet)
        std::fprintf(stderr, "zorv discover: %s%s\n", refused_text(result.refused).c_str(),
                     args.bus.verbose ? "" : "; --verbose names them");
    if (result.found.size() < args.expect) {
        std::fprintf(stderr, "zorv: found %zu devices, fewer than the %zu expected\n",
                     result.found.size(), args.expect);
        return kRuntimeStatus;
    }
    return 0;
}

} // namespace

void register_discover(CLI::App &app, int &status)
{
    add_bus_command<Args>(
        app, status,
        {"discover", "List the devices that answer the is-alive query", kAllBusOptions},
        add_discover_options, run_discover);
}

} // namespace zorvtool
