// SPDX-License-Identifier: MIT
// bus_side.cpp - what comes from the bus, and what the bridge sends there.
#include "bus_side.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <json-c/json_tokener.h>

#include "acceptance.hpp"
#include "common.hpp"
#include "saturating.hpp"

namespace zorvtool {

namespace {

// Datagrams read in one go before the MQTT session gets its turn.
constexpr int kReadBurst = 256;
// getDescription requests per appearance of a device, its alive
// notifications making up for a lost request or reply, and how long a
// request is given before the next alive notification asks again.
constexpr int kDescribeTries = 3;
constexpr double kDescribeRetry = 2.0;
// How often the devices whose time ran out, and those gone longer than
// --forget, are looked for.
constexpr double kExpirePeriod = 0.25;
// How long a federating bridge remembers what its bus carried: an echo of
// another bridge on the bus comes back within a broker's round trip;
// anything longer only risks taking a device's own repeat, from a new
// socket, for one. At most so many messages (some 4 MiB).
constexpr double kEchoWindow = 5.0;
constexpr std::size_t kEchoesRemembered = 32768;
// The devices already on the bus are asked to announce themselves when the
// bridge starts, twice in case a datagram is lost.
constexpr double kQueryTimes[] = {0.0, 1.0};

// The numeric addresses of this host's interfaces, as peer_of writes them,
// and the unspecified ones: a datagram sent through an interface without an
// address of its family carries those, and can only come from this host.
std::set<std::string> local_addresses()
{
    std::set<std::string> out = {"0.0.0.0", "::"};
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr)
            continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        sockaddr_storage ss{};
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&ss, i->ifa_addr, len);
        out.insert(peer_of(ss, len).address);
    }
    freeifaddrs(list);
    return out;
}

// Senders that the replay guard keeps a window for: at least as many as
// the devices tracked, since every device of the bus may speak within one
// age window (a guard past its bound refuses rather than lets a replay in).
uint32_t guard_senders(std::size_t max_devices)
{
    return static_cast<uint32_t>(
        std::clamp<std::size_t>(max_devices, Zorv_GUARD_SENDERS, Zorv_GUARD_SENDERS_MAX));
}

} // namespace

// A datagram of the bus as the bridge takes it: a view of the batch's
// area (no tree is made to read it), its body made a tree only when a
// description or an alive notification is read from it.
class Datagram {
public:
    explicit Datagram(Zorv_view_t &v) : v_(v) {}

    bool accepted() const { return v_.refusal == Zorv_REFUSED_NOTHING && v_.source != nullptr; }
    int refusal() const { return v_.refusal; }
    const char *refusal_text() const { return Zorv_refusal_text(v_.refusal); }
    const sockaddr_storage &sender() const { return v_.sender; }
    socklen_t sender_length() const { return v_.senderlen; }
    uint32_t cipher_flag() const { return v_.cipher_flag; }
    time_t timestamp() const { return zorv::shared::clamp_to_time(v_.timestamp); }
    std::string_view source() const { return text(v_.source); }
    std::string_view devType() const { return text(v_.devType); }
    std::string_view msgType() const { return text(v_.msgType); }
    std::string_view action() const { return text(v_.action); }
    time_t alive_timeout() const
    {
        return zorv::shared::clamp_to_time(Zorv_view_aliveTimeout(&v_));
    }
    Zorv_view_t *record() { return &v_; }
    const Zorv_view_t &view() const { return v_; }

    // The body's tree, made on the first call; nullptr for none.
    json_object *body() const
    {
        if (!parsed_ && v_.body != nullptr)
            body_ = zorv::Json::adopt(json_tokener_parse(v_.body));
        parsed_ = true;
        return body_.get();
    }

    // An integer member of the body, 0 when there is none.
    int64_t body_integer(const char *key) const
    {
        json_object *v = nullptr;
        if (json_object_object_get_ex(body(), key, &v) && json_object_is_type(v, json_type_int))
            return json_object_get_int64(v);
        return 0;
    }

private:
    static std::string_view text(const char *s) { return s ? s : std::string_view(); }

    Zorv_view_t &v_;
    mutable zorv::Json body_;
    mutable bool parsed_ = false;
};

BusSide::BusSide(const Settings &settings, Counters &counters, DeviceTable &devices,
                 Publisher &publisher, const zorv::Bus &bus, const zorv::Bus &sender,
                 zorv::Device me, uint32_t send_cipher)
    : s_(settings), c_(counters), devices_(devices), publisher_(publisher), bus_(bus),
      me_(std::move(me)), send_cipher_(send_cipher), guard_(guard_senders(s_.max_devices))
{
    // The bridge in the other cipher it speaks, built once: a request goes
    // out unsigned to an unsigned device, and signed to a signed one, from
    // the same address.
    zorv::DeviceConfig other = me_.config();
    other.sendCipher =
        other.sendCipher == Zorv_CIPHER_NONE ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
    if ((other.supportedCiphers & other.sendCipher) != 0)
        other_.emplace(std::move(*zorv::Device::create(std::move(other))));
    // Everything goes out through a socket of its own, bound to a port of
    // its own: what the bridge itself sent comes back from that port and is
    // known by it, so that it never returns to the broker.
    send_info_ = *sender.info();
    send_info_.addr = bus.info()->addr;
    send_info_.addrlen = bus.info()->addrlen;
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    getsockname(sender.fd(), reinterpret_cast<sockaddr *>(&own), &len);
    own_port_ = peer_of(own, len).port;
    local_ = local_addresses();
    if (s_.federate)
        echoes_.emplace(kEchoWindow, kEchoesRemembered);
}

void BusSide::read()
{
    for (int read = 0; read < kReadBurst;) {
        // Fewer than asked for: the queue was empty when it was read.
        bool empty = bus_.read_views(batch_) < Zorv_READ_MSGS_MAX;
        for (Zorv_view_t &v : batch_) {
            Datagram m(v);
            ++read;
            if (!m.accepted() && m.refusal() == Zorv_REFUSED_RECEIVE) {
                empty = true; // nothing more to read
                continue;
            }
            ++c_.bus_datagrams;
            if (!m.accepted())
                refused(m, m.refusal_text());
            else
                local_message(m);
        }
        if (empty)
            break;
    }
}

// The sender of a message as text. A device sends from one socket, so the
// text of the last sender is kept and reused.
const Peer &BusSide::sender_of(const Datagram &m)
{
    if (m.sender_length() != last_sender_len_ ||
        std::memcmp(&m.sender(), &last_sender_, m.sender_length()) != 0) {
        last_sender_len_ = m.sender_length();
        std::memcpy(&last_sender_, &m.sender(), m.sender_length());
        last_peer_ = peer_of(m.sender(), m.sender_length());
        last_own_ = last_peer_.port == own_port_ && local_.count(last_peer_.address) > 0;
    }
    return last_peer_;
}

void BusSide::local_message(Datagram &m)
{
    const Peer &sender = sender_of(m);
    if (last_own_) {
        echo(m, sender);
        ++c_.own_skipped;
        return;
    }
    // Cipher and age as a device of this bus would check them, for every
    // target: the bridge carries everything.
    if (NotTaken why = not_taken(me_.info(), m.cipher_flag(), m.timestamp());
        why != NotTaken::kTaken) {
        refused(m, not_taken_text(why));
        return;
    }
    if (!guard_.check(me_.info(), m.record())) {
        refused(m, m.refusal_text());
        return;
    }
    // Another bridge's copy is neither published, nor its sender taken
    // for the device's, nor answered again.
    if (echo(m, sender)) {
        ++c_.bus_echoes;
        return;
    }
    auto topic = s_.topics.message(m.source(), m.msgType(), m.action());
    if (!topic)
        ++c_.unsafe_topic;
    else
        publisher_.message(std::move(*topic), message_payload(m.view(), sender, s_.site));
    track(m, sender);
    // The standard answers, the is-alive one at most once per interval
    // however many queries come (sent from answers_due when owed).
    Zorv_answer_view(&send_info_, me_.info(), &answers_, m.record(), nullptr, nullptr);
}

namespace {

// The targets of a message as the view holds them, a JSON array.
std::vector<std::string> targets_of(const Zorv_view_t &v)
{
    std::vector<std::string> out;
    if (v.targets_count == 0 || v.targets == nullptr)
        return out;
    zorv::Json list = zorv::Json::adopt(json_tokener_parse(v.targets));
    for (std::size_t i = 0; i < json_object_array_length(list.get()); ++i)
        out.emplace_back(json_object_get_string(json_object_array_get_idx(list.get(), i)));
    return out;
}

} // namespace

// Whether a message read on the bus is an echo of one that the bus carried
// lately; remembered, with its sender (the bridge's own sends too).
bool BusSide::echo(const Datagram &m, const Peer &sender)
{
    if (!echoes_)
        return false;
    uint64_t key =
        BusEchoes::key(m.source(), m.msgType(), m.action(), targets_of(m.view()), m.body());
    return echoes_->heard(key, sender.text(), monotonic_now());
}

bool BusSide::carried(const Federated &f)
{
    if (!echoes_)
        return false;
    const Outgoing &out = f.message;
    bool carried = echoes_->carried(
        BusEchoes::key(f.source, out.msgType, out.action, out.targets, out.body.get()),
        f.sender.text(), monotonic_now());
    if (carried)
        ++c_.bus_echoes;
    return carried;
}

// Counts a datagram that the bus carried and the bridge did not take; with
// --verbose, says why.
void BusSide::refused(const Datagram &m, const char *why)
{
    ++c_.bus_refused;
    ++c_.refused_by_reason[why];
    if (s_.verbose)
        say("refused a datagram from " + peer_of(m.sender(), m.sender_length()).address + ": " +
            why);
}

// The device state that a message tells of.
void BusSide::track(const Datagram &m, const Peer &sender)
{
    using Change = DeviceTable::Change;
    std::string_view type = m.msgType(), action = m.action();
    // A source that has only asked is a tool run or a controller, not a
    // device: it gets no retained object until it says something of itself
    // (a notification or a reply).
    if (type == "request" && devices_.all().count(m.source()) == 0)
        return;
    bool alive = type == "notify" && action == "alive";
    auto h = devices_.heard(m.source(), m.devType(), sender, wall_now(), alive,
                            alive ? m.body_integer("timeout") : 0,
                            static_cast<double>(m.alive_timeout()));
    if (!h.evicted.empty()) {
        ++c_.devices_evicted;
        publisher_.unpublish(h.evicted);
    }
    DeviceState &d = *h.device;
    d.cipher = m.cipher_flag();
    bool changed = h.change != Change::kNone;
    if (type == "reply" && action == "getDescription") {
        devices_.described(d.address, m.body());
        changed = true;
    }
    // Asked when it appears and when it returns; its alive notifications
    // make up for a request or reply that was lost, once the last request
    // had its time.
    double now = monotonic_now();
    if (h.change == Change::kAppeared || h.change == Change::kReturned ||
        (h.change == Change::kAlive && !d.description && d.asked < kDescribeTries &&
         now - d.asked_at >= kDescribeRetry))
        describe(d, now);
    // A goodbye (a timeout of 0) takes the device offline now, not at the
    // next tick, and its object says so once.
    if (alive && d.alive_timeout <= 0)
        offline_by(wall_now(), &d);
    if (changed)
        publisher_.device(d);
}

// Turns offline the devices whose time ran out by wall, and publishes
// their objects, but that of except, which its caller publishes.
void BusSide::offline_by(double wall, const DeviceState *except)
{
    for (DeviceState *gone : devices_.expire(wall))
        if (gone != except)
            publisher_.device(*gone);
}

void BusSide::expire_due(double mono, double wall)
{
    if (mono < next_expiry_)
        return;
    offline_by(wall, nullptr);
    for (const std::string &addr : devices_.forget(wall, s_.forget)) {
        ++c_.devices_forgotten;
        publisher_.unpublish(addr);
    }
    next_expiry_ = mono + kExpirePeriod;
}

void BusSide::answers_due() { Zorv_answers_send_due(&send_info_, me_.info(), &answers_); }

void BusSide::queries_due(double mono)
{
    if (start_ == 0)
        start_ = mono;
    while (queries_ < std::size(kQueryTimes) && mono >= start_ + kQueryTimes[queries_]) {
        query_everyone();
        ++queries_;
    }
}

void BusSide::announce_due(double mono)
{
    if (mono < next_alive_)
        return;
    said("announce the bridge", Zorv_announce(&send_info_, me_.info(), &sys_errno_));
    next_alive_ = mono + me_.config().alivemax;
}

void BusSide::goodbye() { said("say goodbye", Zorv_goodbye(&send_info_, me_.info(), &sys_errno_)); }

// Asks every device to announce itself in each cipher that the bridge both
// speaks and takes, as discover does: on a mixed bus an unsigned device
// ignores a signed query, and a signed-only one an unsigned.
void BusSide::query_everyone()
{
    uint32_t both = me_.info()->supportedCiphers & me_.info()->enabledCiphers;
    for (uint32_t cipher : {Zorv_CIPHER_NONE, Zorv_CIPHER_HMAC_SHA256})
        if ((both & cipher) != 0 || cipher == me_.info()->sendCipher)
            Zorv_send(&send_info_, as(cipher).info(), "request", "isAlive", nullptr, nullptr,
                      nullptr);
}

// The bridge's own device that sends in cipher, when it speaks it, else
// the one of its own cipher.
const zorv::Device &BusSide::as(uint32_t cipher) const
{
    return other_ && other_->info()->sendCipher == cipher ? *other_ : me_;
}

// Asks a device for its description in the cipher it speaks, as far as the
// bridge speaks it: an unsigned device on a mixed bus is asked unsigned.
void BusSide::describe(DeviceState &d, double now)
{
    ++d.asked;
    d.asked_at = now;
    const Zorv_devinfo_t *me = me_.info();
    bool speaks = (me->supportedCiphers & d.cipher) != 0 && (me->enabledCiphers & d.cipher) != 0;
    const char *targets[] = {d.address.c_str(), nullptr};
    Zorv_send(&send_info_, as(speaks ? d.cipher : me->sendCipher).info(), "request",
              "getDescription", nullptr, targets, nullptr);
}

bool BusSide::send(Outgoing &out, std::string *why) { return send(me_.info(), out, why); }

bool BusSide::send_as(const std::string &source, const std::string &devType, Outgoing &out,
                      std::string *why)
{
    Zorv_devinfo_t origin{};
    source.copy(origin.addr, Zorv_ADDR_LEN);
    origin.devType = devType.c_str();
    origin.sendCipher = send_cipher_;
    return send(&origin, out, why);
}

bool BusSide::send(const Zorv_devinfo_t *device, Outgoing &out, std::string *why)
{
    std::vector<const char *> targets;
    for (const std::string &t : out.targets)
        targets.push_back(t.c_str());
    targets.push_back(nullptr);
    int sys_errno = 0;
    int code = Zorv_send(&send_info_, device, out.msgType.c_str(), out.action.c_str(),
                         out.body.release(), targets.data(), &sys_errno);
    if (code == Zorv_OK)
        return true;
    *why = "not sent on the bus: " + explain(zorv::Error(code, sys_errno));
    return false;
}

// With --verbose, names a send of the bridge's own that failed, with the
// words of the library's code.
void BusSide::said(const char *what, int code) const
{
    if (code != Zorv_OK && s_.verbose)
        say(std::string("could not ") + what + ": " + explain(zorv::Error(code, sys_errno_)));
}

} // namespace zorvtool
