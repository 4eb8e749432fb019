// SPDX-License-Identifier: MIT
// discovery.cpp - finding the devices of a bus, for discover and demo.
// The is-alive query is a "request"/"isAlive" message, body {"devTypes":
// [...]} when it is for some types only; every device that it concerns
// answers with its alive notification. The query asks for descriptions
// too ("describe": true): a device of 0.4 puts its description into that
// answer, and only the others are then asked for theirs, so that a fleet
// costs the bus about one datagram per device rather than three.
#include "discovery.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include <unistd.h>

#include "bus_command.hpp"
#include "received.hpp"
#include "refusals.hpp"
#include "table.hpp"
#include "validate.hpp"
#include "saturating.hpp"
#include "wire_text.hpp"

namespace zorvtool {

using zorv::shared::saturating_sub;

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

std::optional<std::string> member_string(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) ||
        !json_object_is_type(value, json_type_string))
        return std::nullopt;
    return std::string(json_object_get_string(value));
}

// The description that an alive answer carries, or nullptr.
json_object *carried_description(const Received &m)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(m.body(), "description", &value) ||
        !json_object_is_type(value, json_type_object))
        return nullptr;
    return value;
}

// What one datagram may hold without IP fragmentation (Ethernet, IPv6),
// and what its header and the fixed members of its body take at most: a
// lost fragment would take the whole datagram with it.
constexpr std::size_t kDatagramBudget = 1452;
constexpr std::size_t kHeaderAllowance = 330;
// Bytes that one address adds to a list: its quotes and a comma.
constexpr std::size_t kListedCost = Zorv_ADDR_LEN + 3;

// The windows (milliseconds) over which the devices spread their answers:
// the first round is answered by the whole fleet, the later ones by the few
// that the earlier rounds missed. A fleet known to be large (--expect) gets
// a millisecond per kAnswersPerMs devices in the first round, into a
// receive queue sized for it, and at most a third of the wait (and 2 s),
// so that the later rounds and the descriptions have their time.
constexpr int64_t kFirstSpreadMs = 300;
constexpr int64_t kLargestFirstSpreadMs = 2000;
constexpr int64_t kAnswersPerMs = 4;
constexpr int64_t kLaterSpreadMs = 100;
// How long after a window the answers still count for its round: the trip
// and the devices' own delays.
constexpr double kRoundMargin = 0.15;
// Devices heard wait at most this long for their getDescription request,
// so that several share one.
constexpr double kDescribeDelay = 0.08;
// A description that has not come this long after its request is asked
// for again: the replies' round trip as measured, smoothed as TCP smooths
// its own (RFC 6298), within these bounds, so that a bus whose devices are
// slow to reply is not asked everything twice.
constexpr double kDescribeRetry = 0.3;
constexpr double kDescribeRetryMax = 1.0;

// Descriptions asked for and not yet come, at most: the replies come at
// once, and this many fit the receive queue of the default size with room
// for the alive answers that come meanwhile.
constexpr std::size_t kDescribeInFlight = 60;

// With other askers on the bus, each holds its description requests this
// much longer for every asker heard whose address sorts before its own:
// the first asks, the others hear the request and the replies and need not
// ask themselves, and should the first be gone, the next asks a step later.
constexpr double kSharedDescribeStep = 0.1;
// And each holds its next round this long once another asker sorts before
// it: the first asks, and its round, heard by all, may stand for theirs.
constexpr double kSharedRoundStep = 0.1;

// Addresses in bytes, for batching lists into datagrams.
std::size_t listed_bytes(std::size_t count) { return count * kListedCost; }
// Targets of one getDescription request.
constexpr std::size_t kTargetsPerRequest = (kDatagramBudget - kHeaderAllowance) / kListedCost;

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

    // One round of the is-alive query, in every asker's cipher: the first
    // plain, the later ones listing the devices already heard, in parts
    // that each fit a datagram and together cover every address, so that
    // only the devices not heard yet answer.
    void query(int64_t spread_ms)
    {
        new_in_round_ = 0;
        others_parts_.clear();
        std::vector<std::string> known;
        for (const auto &[addr, f] : found_)
            known.push_back(addr);
        std::vector<zorv::Json> parts = known_parts(known, spread_ms);
        for (const zorv::Device *asker : askers_)
            for (const zorv::Json &part : parts)
                send(*asker, "isAlive", copy_of(part), {});
        ++rounds_;
    }

    // Today's query: no known answers, no window.
    void plain_query()
    {
        for (const zorv::Device *asker : askers_)
            send(*asker, "isAlive", query_body(types_), {});
        ++rounds_;
    }

    // With --verbose, what the round now ending brought.
    void note_round(double elapsed) const
    {
        if (!verbose_)
            return;
        char line[160];
        std::snprintf(line, sizeof line,
                      "round %d ended at %.3f s: %zu new, %zu heard, %zu described (%d rounds of "
                      "other askers taken)",
                      rounds_, elapsed, new_in_round_, found_.size(), described_, adopted_);
        note(line);
    }

    // Waits for answers held back by the devices' interval, as a round
    // without a query of its own.
    void await_late() { new_in_round_ = 0; }

    // Whether another asker's round, heard since this one last asked,
    // stands for this one's next: each device that this one has not heard
    // answers it on the group.
    bool others_cover_round() const
    {
        // Asking in two ciphers, this one reaches devices that another
        // asker's one cipher does not.
        if (askers_.size() != 1)
            return false;
        return std::any_of(others_parts_.begin(), others_parts_.end(),
                           [this](const auto &kv) { return covered_by(kv.second); });
    }

    // Takes that round as this one's own.
    void adopt_round()
    {
        new_in_round_ = 0;
        others_parts_.clear();
        ++rounds_;
        ++adopted_;
    }

    // Whether an asker whose address sorts before this one's is on the
    // bus: it asks its next round first, and this one waits a step to
    // hear it.
    bool others_before() const { return !before_me_.empty(); }

    // Devices first heard in the round now ending.
    std::size_t new_in_round() const { return new_in_round_; }
    int rounds() const { return rounds_; }

    // Asks again every device whose description has not come within the
    // retry time of its request (all of them, with at_once).
    void describe_missing(double now, bool at_once)
    {
        for (auto &[addr, f] : found_)
            if (!f.found.described && !f.fresh && (at_once || now - f.asked >= retry_after())) {
                fresh_[f.found.cipher].push_back(addr);
                f.fresh = true;
                ++asked_again_;
            }
        describe_fresh(now);
    }

    // True while devices that answered wait for their request.
    bool has_fresh() const { return !fresh_.empty(); }

    // Asks the devices heard since the last request for their description,
    // as many to a request as fit a datagram, in the cipher that each
    // answered with: every device of the bus reads every request. With
    // whole_only, only requests that are full go: the others wait for more
    // devices or for their time (describe_due).
    void describe_fresh(double now, bool whole_only = false)
    {
        const std::size_t per_request = kTargetsPerRequest;
        std::size_t room = kDescribeInFlight - std::min(kDescribeInFlight, in_flight(now));
        for (auto &[cipher, addrs] : fresh_) {
            const zorv::Device &asker = asker_for(cipher);
            while (!addrs.empty() && room > 0) {
                // Whole requests: a request cut short by the room left costs a
                // datagram of its own, which every device reads.
                std::size_t n = std::min(addrs.size(), per_request);
                if (n > room || (whole_only && n < per_request))
                    break;
                std::vector<std::string> batch(addrs.begin(),
                                               addrs.begin() + static_cast<std::ptrdiff_t>(n));
                addrs.erase(addrs.begin(), addrs.begin() + static_cast<std::ptrdiff_t>(n));
                for (const std::string &a : batch) {
                    Entry &e = found_[a];
                    e.fresh = false;
                    e.asked = now;
                    ++e.asks;
                    ++asked_;
                }
                room -= n;
                send(asker, "getDescription", {}, batch);
            }
        }
        std::erase_if(fresh_, [](const auto &kv) { return kv.second.empty(); });
        // The rest once replies have made room; a partial request that
        // waits for more devices keeps its time.
        if (!fresh_.empty() && !whole_only)
            oldest_fresh_ = now;
    }

    void next(double now)
    {
        if (!msg_.read(bus_)) {
            refused(msg_.refusal());
            return;
        }
        if (msg_.source() == me_.addr())
            return;
        bool concerns = msg_.concerns(me_);
        if (!concerns && !msg_.acceptable_to(me_)) {
            unsigned_.add(msg_, me_);
            refused(msg_.not_taken(me_));
            return;
        }
        // Another asker's requests, and the replies to them.
        if (!concerns || msg_.msgType() == "request") {
            for_others(now);
            return;
        }
        if (!Zorv_isAliveDevType_match(filter_.get(), std::string(msg_.devType()).c_str()))
            return;
        if (msg_.msgType() == "notify" && msg_.action() == "alive")
            alive(now);
        else if (msg_.msgType() == "reply" && msg_.action() == "getDescription")
            described(now);
    }

    // When the longest waiting of the devices heard is to be asked.
    double describe_due() const { return oldest_fresh_ + kDescribeDelay + shared_delay(); }

    std::size_t count() const { return found_.size(); }
    std::size_t described_count() const { return described_; }
    bool all_described() const { return described_ == found_.size(); }
    // Whether answers have been seen to go missing: a device first heard
    // after the first round, or more than one description in a hundred
    // asked for again (one asked again may only have been slow to come).
    bool lossy() const { return lossy_ || asked_again_ * 100 > asked_; }
    // How long a description may take before it is asked for again.
    double retry_after() const
    {
        return sampled_ ? std::clamp(srtt_ + 4 * rttvar_, kDescribeRetry, kDescribeRetryMax)
                        : kDescribeRetry;
    }
    // When the last alive answer came (monotonic seconds; 0: none yet).
    double last_answer() const { return last_answer_; }

    Discovered result() const
    {
        Discovered out;
        for (const auto &[addr, e] : found_)
            out.found.push_back(e.found);
        out.refused = refused_.by_text();
        out.left_out = unsigned_.text();
        return out;
    }

private:
    struct HeardPart {
        std::optional<std::string> after, through; // its range; none: open
        std::vector<std::string> known;            // the devices it lists
    };
    // What another asker's traffic tells: its description requests are
    // this asker's too (the replies come on the group), and the replies to
    // them describe the devices for everyone.
    void for_others(double now)
    {
        if (msg_.msgType() == "reply" && msg_.action() == "getDescription") {
            if (found_.count(std::string(msg_.source())) > 0)
                described(now);
            return;
        }
        if (msg_.msgType() != "request")
            return;
        if (msg_.action() == "isAlive") {
            others_asking_ = true;
            if (msg_.source() < me_.addr())
                before_me_.insert(std::string(msg_.source()));
            heard_part();
            return;
        }
        if (msg_.action() != "getDescription")
            return;
        for (std::string_view t : msg_.targets()) {
            auto it = found_.find(std::string(t));
            if (it == found_.end() || it->second.found.described || !it->second.fresh)
                continue;
            // Taken as asked now: asked again after the retry time, should
            // the reply not come.
            Entry &e = it->second;
            e.fresh = false;
            e.asked = now;
            std::vector<std::string> &batch = fresh_[e.found.cipher];
            batch.erase(std::remove(batch.begin(), batch.end(), it->first), batch.end());
        }
        std::erase_if(fresh_, [](const auto &kv) { return kv.second.empty(); });
    }

    // Another asker's query, kept as a part of its round when it asks what
    // this one asks (the same types, in the same cipher).
    void heard_part()
    {
        json_object *body = msg_.body();
        json_object *types = nullptr;
        json_object_object_get_ex(body, "devTypes", &types);
        json_object *mine = nullptr;
        json_object_object_get_ex(filter_body(), "devTypes", &mine);
        if (!json_object_equal(types, mine) ||
            cipher_code_of(std::string(msg_.cipher())) != me_.config().sendCipher)
            return;
        HeardPart part;
        part.after = member_string(body, "knownAfter");
        part.through = member_string(body, "knownThrough");
        json_object *known = nullptr;
        if (json_object_object_get_ex(body, "known", &known) &&
            json_object_is_type(known, json_type_array))
            for (std::size_t i = 0; i < json_object_array_length(known); ++i)
                if (auto a = json_string_of(json_object_array_get_idx(known, i)))
                    part.known.push_back(*a);
        others_parts_[std::string(msg_.source())].push_back(std::move(part));
    }

    static std::optional<std::string> json_string_of(json_object *value)
    {
        if (!json_object_is_type(value, json_type_string))
            return std::nullopt;
        return std::string(json_object_get_string(value));
    }

    json_object *filter_body() const
    {
        json_object *body = nullptr;
        json_object_object_get_ex(filter_.get(), "body", &body);
        return body;
    }

    // Whether the parts of one other asker's query, heard since this one
    // last asked, cover every address, each listing only devices that this
    // one knows: every device that this one does not know then answers
    // that query, on the group, and is heard here as well.
    bool covered_by(const std::vector<HeardPart> &parts) const
    {
        std::optional<std::string> from; // the bound reached: none yet
        for (std::size_t step = 0; step <= parts.size(); ++step) {
            auto next = std::find_if(parts.begin(), parts.end(),
                                     [&](const HeardPart &p) { return p.after == from; });
            if (next == parts.end())
                return false;
            for (const std::string &a : next->known)
                if (found_.count(a) == 0)
                    return false;
            if (!next->through)
                return true;
            from = next->through;
        }
        return false;
    }

    double shared_delay() const
    {
        return kSharedDescribeStep * static_cast<double>(before_me_.size());
    }

    // Devices asked for their description whose reply has not come yet and
    // is not given up for lost.
    std::size_t in_flight(double now) const
    {
        std::size_t n = 0;
        for (const auto &[addr, e] : found_)
            n += !e.found.described && !e.fresh && e.asked > 0 && now - e.asked < retry_after();
        return n;
    }

    // Takes the round trip of a description asked for once (a reply to a
    // request sent again could answer either).
    void sample_round_trip(double rtt)
    {
        if (!sampled_) {
            srtt_ = rtt;
            rttvar_ = rtt / 2;
            sampled_ = true;
            return;
        }
        rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(srtt_ - rtt);
        srtt_ = 0.875 * srtt_ + 0.125 * rtt;
    }

    struct Entry {
        Found found;
        bool fresh = false; // waits for its getDescription request
        double asked = 0;   // when that was last sent
        int asks = 0;       // requests sent for it
    };

    // The parts of one round's query: the plain query when nothing is known
    // yet, else the known addresses (sorted) in ranges of the address order.
    std::vector<zorv::Json> known_parts(const std::vector<std::string> &known,
                                        int64_t spread_ms) const
    {
        auto part = [&](std::size_t from, std::size_t to) {
            zorv::Json body = query_body(types_);
            if (!body)
                body = zorv::Json::object();
            json_object_object_add(body.get(), "spreadMs", json_object_new_int64(spread_ms));
            json_object_object_add(body.get(), "describe", json_object_new_boolean(1));
            if (from == to)
                return body;
            zorv::Json list = zorv::Json::array();
            for (std::size_t i = from; i < to; ++i)
                json_object_array_add(list.get(), zorv::Json::string(known[i]).release());
            json_object_object_add(body.get(), "known", list.release());
            if (from > 0)
                json_object_object_add(body.get(), "knownAfter",
                                       zorv::Json::string(known[from - 1]).release());
            if (to < known.size())
                json_object_object_add(body.get(), "knownThrough",
                                       zorv::Json::string(known[to - 1]).release());
            return body;
        };
        std::vector<zorv::Json> parts;
        if (known.empty()) {
            parts.push_back(part(0, 0));
            return parts;
        }
        // Room for the list once the fixed members (types, window, nonce,
        // both bounds) are in.
        std::size_t fixed = part(0, 0).dump(kJsonFlags).size() + 40 + 2 * (kListedCost + 16);
        std::size_t room = kDatagramBudget - kHeaderAllowance;
        std::size_t per_part =
            std::max<std::size_t>(1, (room > fixed ? room - fixed : 0) / kListedCost);
        for (std::size_t i = 0; i < known.size(); i += per_part)
            parts.push_back(part(i, std::min(known.size(), i + per_part)));
        return parts;
    }

    void alive(double now)
    {
        std::string addr(msg_.source());
        time_t expires = msg_.alive_timeout();
        if (expires != 0 && expires <= std::time(nullptr)) {
            gone(addr);
            return;
        }
        last_answer_ = now;
        auto [it, fresh] = found_.try_emplace(addr);
        Found &f = it->second.found;
        f.address = addr;
        f.type = msg_.devType();
        f.sender = msg_.sender();
        f.cipher = msg_.cipher();
        f.expires = expires;
        if (fresh) {
            ++new_in_round_;
            if (rounds_ > 1)
                lossy_ = true;
        }
        if (json_object *description = carried_description(msg_)) {
            take_description(it->second, description);
            return;
        }
        if (fresh) {
            std::vector<std::string> &batch = fresh_[f.cipher];
            if (fresh_.size() == 1 && batch.empty())
                oldest_fresh_ = now;
            batch.push_back(addr);
            it->second.fresh = true;
            if (listed_bytes(batch.size()) + kListedCost > kDatagramBudget - kHeaderAllowance &&
                !others_asking_)
                describe_fresh(now);
        }
    }

    // A goodbye, or an announcement already out of date: the device is not
    // there (any more).
    void gone(const std::string &addr)
    {
        auto it = found_.find(addr);
        if (it == found_.end())
            return;
        if (it->second.found.described)
            --described_;
        for (auto &[cipher, addrs] : fresh_)
            addrs.erase(std::remove(addrs.begin(), addrs.end(), addr), addrs.end());
        std::erase_if(fresh_, [](const auto &kv) { return kv.second.empty(); });
        found_.erase(it);
    }

    void described(double now)
    {
        auto it = found_.find(std::string(msg_.source()));
        if (it == found_.end())
            return; // only what answered the query is listed
        if (!it->second.found.described && it->second.asks == 1)
            sample_round_trip(now - it->second.asked);
        take_description(it->second, msg_.body());
        // Room for the next request once a request's worth has come, of
        // this asker's own requests: a reply to another asker's request
        // comes to every asker at once, and all of them asking then, ahead
        // of their turn (describe_due), would each ask for the same devices.
        bool mine = it->second.asks > 0;
        if (mine && has_fresh() && in_flight(now) + kTargetsPerRequest <= kDescribeInFlight)
            describe_fresh(now, true);
    }

    // The description of a device heard, from its reply or its alive
    // answer.
    void take_description(Entry &e, json_object *description)
    {
        Found &f = e.found;
        if (e.fresh) {
            // Described before this asker asked: nothing to ask now.
            e.fresh = false;
            std::vector<std::string> &batch = fresh_[f.cipher];
            batch.erase(std::remove(batch.begin(), batch.end(), f.address), batch.end());
            std::erase_if(fresh_, [](const auto &kv) { return kv.second.empty(); });
        }
        f.type = msg_.devType();
        f.vendor = member_string(description, "vendorId");
        f.product = member_string(description, "productId");
        f.version = member_string(description, "version");
        if (!f.described)
            ++described_;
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

    void refused(const Refusal &reason) { refused_.add(msg_, reason); }

    static void note(const std::string &what) { say(what); }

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
        zorv::Error error;
        bool ok = bus_.send(asker, "request", action, std::move(body), targets, &error);
        std::string to;
        if (verbose_)
            for (const std::string &t : targets)
                to += (to.empty() ? " to " : ", ") + printable(t);
        if (!ok)
            warn(std::string("could not send ") + action + ": " + explain(error));
        else if (verbose_)
            note(std::string("sent ") + action + " (" +
                 zorv::cipher_name(asker.config().sendCipher) + ")" + to);
    }

    // A body of its own, so that a part shared by two askers is not
    // changed under the other.
    static zorv::Json copy_of(const zorv::Json &body)
    {
        json_object *copy = nullptr;
        json_object_deep_copy(body.get(), &copy, nullptr);
        return zorv::Json::adopt(copy);
    }

    int64_t nonce_ = 0;
    // The parts of other askers' queries heard since this one last asked,
    // by asker.
    std::map<std::string, std::vector<HeardPart>> others_parts_;
    int adopted_ = 0;                 // rounds of others taken as this one's
    bool others_asking_ = false;      // another asker's query was heard
    std::set<std::string> before_me_; // the askers heard that sort before this one

    const zorv::Bus &bus_;
    const std::vector<const zorv::Device *> &askers_;
    const zorv::Device &me_;
    const std::vector<std::string> &types_;
    bool verbose_;
    zorv::Json filter_;
    Received msg_;
    std::map<std::string, Entry> found_;
    std::map<std::string, std::vector<std::string>> fresh_; // by cipher
    double oldest_fresh_ = 0;
    std::size_t described_ = 0;
    // The descriptions' smoothed round trip and its variation, in seconds.
    double srtt_ = 0;
    double rttvar_ = 0;
    bool sampled_ = false;
    std::size_t new_in_round_ = 0; // devices first heard in the round now running
    int rounds_ = 0;
    bool lossy_ = false;
    std::size_t asked_ = 0;       // descriptions asked for, each request's targets
    std::size_t asked_again_ = 0; // of those, asked for again
    double last_answer_ = 0;
    Refusals refused_;
    UnsignedLeftOut unsigned_;
};

// "found 3, 1.2 s left" on one line of the terminal, redrawn in place.
void show_progress(std::size_t found, double left)
{
    std::fprintf(stderr, "\r\033[Kdiscovering: %zu found, %.1f s left", found, std::max(0.0, left));
    std::fflush(stderr);
}

std::string or_dash(const std::optional<std::string> &s) { return s ? printable(*s) : "-"; }

// The progress line, at most every tenth of a second.
class Progress {
public:
    Progress(bool on, double start, double wait) : on_(on), start_(start), wait_(wait) {}
    ~Progress()
    {
        if (on_)
            std::fputs("\r\033[K", stderr);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void show(double now, std::size_t found)
    {
        if (!on_ || now < next_)
            return;
        show_progress(found, wait_ - (now - start_));
        next_ = now + kPeriod;
    }
    // The next time to redraw, or never.
    double next() const { return on_ ? next_ : std::numeric_limits<double>::infinity(); }

private:
    static constexpr double kPeriod = 0.1;
    bool on_;
    double start_;
    double wait_;
    double next_ = 0;
};

// Today's asking, kept to compare with: the query at every tenth of the
// first half of the wait, the missing descriptions at every tenth after
// the start, for the whole wait.
void discover_in_steps(Discovery &d, double wait, StopSignals &stop, const zorv::Bus &bus,
                       Progress &progress)
{
    constexpr int kSteps = 10;
    constexpr int kQuerySteps = kSteps / 2 + 1;
    double start = monotonic_now();
    int next = 0;
    for (;;) {
        double now = monotonic_now();
        double elapsed = now - start;
        while (next < kSteps && wait * next / kSteps <= elapsed) {
            if (next < kQuerySteps)
                d.plain_query();
            if (next > 0)
                d.describe_missing(now, true);
            ++next;
        }
        progress.show(now, d.count());
        if (elapsed >= wait || stop.stopped())
            break;
        double until =
            std::min(next < kSteps ? start + wait * next / kSteps : start + wait, progress.next());
        if (wait_readable(bus.fd(), stop, d.has_fresh() ? 0 : until - now))
            d.next(monotonic_now());
        else if (d.has_fresh())
            d.describe_fresh(monotonic_now());
    }
}

// Rounds of the query with known answers until one brings nothing new
// (two in a row once answers have been seen to go missing), or the expected
// number is heard; then the descriptions still missing are asked for again
// until every device heard is described, or the wait ends.
void discover_in_rounds(Discovery &d, double wait, std::size_t expect, StopSignals &stop,
                        const zorv::Bus &bus, Progress &progress)
{
    double start = monotonic_now();
    double end = start + wait;
    int quiet = 0;
    bool held = false; // the round's end held for another asker's round
    int64_t cap =
        std::clamp(static_cast<int64_t>(wait * 1000 / 3), kFirstSpreadMs, kLargestFirstSpreadMs);
    int64_t spread = std::clamp(static_cast<int64_t>(expect) / kAnswersPerMs, kFirstSpreadMs, cap);
    d.query(spread);
    double round_end = start + static_cast<double>(spread) / 1000 + kRoundMargin;
    // A device that answered another asker within its interval answers
    // this query at the interval's end: until then, a quiet round does not
    // show that every device has been heard.
    const double settled =
        start + static_cast<double>(std::max<int64_t>(spread, Zorv_ANSWER_INTERVAL_MS)) / 1000 +
        kRoundMargin;
    for (;;) {
        double now = monotonic_now();
        progress.show(now, d.count());
        if (now >= end || stop.stopped())
            break;
        if (expect > 0 && d.described_count() >= expect)
            break;
        // Answers still trickling in keep the round open, and so do those
        // already waiting in the queue: an asker that the system kept from
        // running for a while has them all to read before it may judge
        // the round.
        if (now >= round_end && now >= d.last_answer() + kRoundMargin &&
            !wait_readable(bus.fd(), stop, 0) && !held && d.others_before()) {
            // Another asker sorts first: its next round comes first, and
            // may stand for this one's.
            held = true;
            round_end = now + kSharedRoundStep;
        } else if (now >= round_end && now >= d.last_answer() + kRoundMargin &&
                   !wait_readable(bus.fd(), stop, 0)) {
            held = false;
            quiet = d.new_in_round() == 0 ? quiet + 1 : 0;
            d.note_round(now - start);
            d.describe_missing(now, false);
            // Once every device there is has been heard, only descriptions
            // are missing: asking them again is enough, another round of
            // the whole known list would cost the bus for nothing.
            bool all_heard = expect > 0 ? d.count() >= expect : quiet >= (d.lossy() ? 2 : 1);
            if (all_heard && expect == 0 && now < settled) {
                d.await_late();
                round_end = settled;
            } else if (all_heard && d.all_described()) {
                break;
            } else if (all_heard) {
                round_end = now + d.retry_after();
            } else {
                spread = kLaterSpreadMs;
                if (d.others_cover_round())
                    d.adopt_round();
                else
                    d.query(spread);
                round_end = now + static_cast<double>(spread) / 1000 + kRoundMargin;
            }
        }
        double until =
            std::min({std::max(round_end, d.last_answer() + kRoundMargin), end, progress.next()});
        if (d.has_fresh())
            until = std::min(until, d.describe_due());
        if (wait_readable(bus.fd(), stop, std::max(0.0, until - now)))
            d.next(monotonic_now());
        else if (d.has_fresh() && monotonic_now() >= d.describe_due())
            d.describe_fresh(monotonic_now());
    }
}

} // namespace

Discovered discover(const zorv::Bus &bus, const std::vector<const zorv::Device *> &askers,
                    const std::vector<std::string> &types, double wait, StopSignals &stop,
                    DiscoveryNotes notes, DiscoveryRules rules)
{
    Discovery d(bus, askers, types, notes.verbose);
    Progress progress(notes.progress, monotonic_now(), wait);
    if (rules.in_steps)
        discover_in_steps(d, wait, stop, bus, progress);
    else
        discover_in_rounds(d, wait, rules.expect, stop, bus, progress);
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

} // namespace zorvtool
