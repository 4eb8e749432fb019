// SPDX-License-Identifier: MIT
// discover.cpp - the discover subcommand. The is-alive query is a
// "request"/"isAlive" message, body {"devTypes": [...]} when it is for some
// types only; every device that it concerns answers with its alive
// notification, and is then asked for its description.
#include "discover.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

#include "options.hpp"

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

std::optional<std::string> body_string(const zorv::Message &m, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(m.body(), key, &value) ||
        !json_object_is_type(value, json_type_string))
        return std::nullopt;
    return std::string(json_object_get_string(value));
}

class Discovery {
public:
    Discovery(const zorv::Bus &bus, const zorv::Device &me, const std::vector<std::string> &types,
              bool verbose)
        : bus_(bus), me_(me), types_(types), verbose_(verbose)
    {
        // A message with just the query's body, to match answering types
        // the way a device matches itself.
        filter_ = zorv::Json::object();
        if (!types.empty())
            json_object_object_add(filter_.get(), "body", query_body(types).release());
    }

    void query() { send("request", "isAlive", query_body(types_), {}); }

    // Asks again every device whose description has not come yet.
    void describe_missing()
    {
        fresh_.clear();
        for (auto &[addr, f] : found_)
            if (!f.described)
                fresh_.push_back(addr);
        describe_fresh();
    }

    // True while devices that answered wait for their first request.
    bool has_fresh() const { return !fresh_.empty(); }

    // Asks the devices heard since the last request for their description,
    // many to a request: every device of the bus reads every request, so
    // one per device would cost the bus a datagram per device and pair.
    void describe_fresh()
    {
        for (std::size_t i = 0; i < fresh_.size(); i += kTargetsPerRequest) {
            auto first = fresh_.begin() + static_cast<std::ptrdiff_t>(i);
            auto last = fresh_.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(fresh_.size(), i + kTargetsPerRequest));
            send("request", "getDescription", {}, std::vector<std::string>(first, last));
        }
        fresh_.clear();
    }

    void handle(const zorv::Message &m)
    {
        if (m.source() == me_.addr())
            return;
        if (!me_.accept(m)) {
            note("not accepted: " + std::string(m.msgType()) + "/" + std::string(m.action()) +
                 " from " + std::string(m.source()));
            return;
        }
        if (!Zorv_isAliveDevType_match(filter_.get(), std::string(m.devType()).c_str()))
            return;
        std::string addr(m.source());
        if (m.msgType() == "notify" && m.action() == "alive") {
            auto [it, fresh] = found_.try_emplace(addr);
            Found &f = it->second;
            f.address = addr;
            f.type = m.devType();
            f.expires = m.alive_timeout();
            if (fresh) {
                fresh_.push_back(addr);
                if (fresh_.size() == kTargetsPerRequest)
                    describe_fresh();
            }
        } else if (m.msgType() == "reply" && m.action() == "getDescription") {
            auto it = found_.find(addr);
            if (it == found_.end())
                return; // only what answered the query is listed
            Found &f = it->second;
            f.type = m.devType();
            f.vendor = body_string(m, "vendorId");
            f.product = body_string(m, "productId");
            f.version = body_string(m, "version");
            f.described = true;
        }
    }

    std::vector<Found> result() const
    {
        std::vector<Found> out;
        for (const auto &[addr, f] : found_)
            out.push_back(f);
        return out;
    }

private:
    void note(const std::string &what) const
    {
        if (verbose_)
            std::fprintf(stderr, "zorv discover: %s\n", what.c_str());
    }

    // Sends to targets, or to every device when there are none.
    void send(const char *type, const char *action, zorv::Json body,
              const std::vector<std::string> &targets)
    {
        std::string why;
        bool ok;
        {
            LogCapture capture;
            ok = bus_.send(me_, type, action, std::move(body), targets);
            why = capture.joined();
        }
        std::string to;
        for (const std::string &t : targets)
            to += (to.empty() ? " to " : ", ") + t;
        if (!ok)
            warn(std::string("could not send ") + action + (why.empty() ? "" : ": " + why));
        else
            note(std::string("sent ") + action + to);
    }

    // Addresses in one request: with its header it stays within one
    // Ethernet frame, so that a lost fragment never takes the rest along.
    static constexpr std::size_t kTargetsPerRequest = 25;

    const zorv::Bus &bus_;
    const zorv::Device &me_;
    const std::vector<std::string> &types_;
    bool verbose_;
    zorv::Json filter_;
    std::map<std::string, Found> found_;
    std::vector<std::string> fresh_;
};

std::string or_dash(const std::optional<std::string> &s) { return s ? *s : "-"; }

} // namespace

std::vector<Found> discover(const zorv::Bus &bus, const zorv::Device &me,
                            const std::vector<std::string> &types, double wait, StopSignals &stop,
                            bool verbose)
{
    Discovery d(bus, me, types, verbose);
    // Lost datagrams are made up for by asking again: the query at every
    // tenth of the first half of the wait, the missing descriptions at
    // every tenth after the start. Devices announce themselves on every
    // query, so the traffic stays a few datagrams per device.
    constexpr int kSteps = 10;
    constexpr int kQuerySteps = kSteps / 2 + 1;
    double start = monotonic_now();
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
        if (elapsed >= wait || stop.stopped())
            break;
        double until = next < kSteps ? wait * next / kSteps : wait;
        // The devices heard are asked for their descriptions once the
        // answers that came together have all been read.
        if (wait_readable(bus.fd(), stop, d.has_fresh() ? 0 : until - elapsed)) {
            if (auto m = bus.read())
                d.handle(*m);
        } else if (d.has_fresh()) {
            d.describe_fresh();
        }
    }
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
            json_object_object_add(o.get(), "expires_in",
                                   f.expires == 0 ? nullptr
                                                  : json_object_new_int64(f.expires - now));
            json_object_array_add(array.get(), o.release());
        }
        std::printf("%s\n", array.dump(kJsonFlags).c_str());
        return;
    }
    std::vector<std::vector<std::string>> rows = {
        {"ADDRESS", "TYPE", "VENDOR", "PRODUCT", "VERSION", "EXPIRES IN"}};
    for (const Found &f : found)
        rows.push_back({f.address, f.type, or_dash(f.vendor), or_dash(f.product),
                        or_dash(f.version),
                        f.expires == 0 ? "-" : std::to_string(f.expires - now) + " s"});
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

void register_discover(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::string types;
        double wait = 2;
        bool json = false;
        std::string as;
    };
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("discover", "List the devices that answer the is-alive query");
    cmd->add_option("--types", args->types,
                    "Comma list of device types to ask for (prefix.any, any.any match many)");
    cmd->add_option("--wait", args->wait, "Seconds to wait for answers")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 3600.0));
    cmd->add_flag("--json", args->json, "Print one JSON array instead of a table");
    cmd->add_option("--as", args->as, "Own address (default: a random one)");
    add_bus_options(*cmd, args->bus);
    cmd->callback([args, &status] {
        if (!args->as.empty())
            check_address(args->as, "--as");
        Security sec = resolve_security(args->bus);
        zorv::Device me = tool_device(args->as, "zorv.tool", sec);
        StopSignals stop;
        zorv::Bus bus = join_bus(args->bus, sec.key);
        auto found =
            discover(bus, me, split_list(args->types), args->wait, stop, args->bus.verbose);
        print_found(found, args->json);
        status = 0;
    });
}

} // namespace zorvtool
