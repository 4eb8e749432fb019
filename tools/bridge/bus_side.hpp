// SPDX-License-Identifier: MIT
// bus_side.hpp - the bridge as a member of the bus: it reads what the
// devices say and hands it to the publisher, keeps the table of the
// devices heard, asks them for their descriptions, answers as a device of
// its own, and sends on the bus what the broker side asks it to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <sys/socket.h>

#include "bridge_settings.hpp"
#include "counters.hpp"
#include "devices.hpp"
#include "echoes.hpp"
#include "payloads.hpp"
#include "publisher.hpp"
#include "zorv.hpp"

namespace zorvtool {

class Datagram;

class BusSide {
public:
    // bus: where the bridge reads; sender: a socket of its own that
    // everything goes out through; me: the bridge's own device, which
    // sends in send_cipher.
    BusSide(const Settings &settings, Counters &counters, DeviceTable &devices,
            Publisher &publisher, const zorv::Bus &bus, const zorv::Bus &sender, zorv::Device me,
            uint32_t send_cipher);
    BusSide(const BusSide &) = delete;
    BusSide &operator=(const BusSide &) = delete;

    // Reads what the bus holds, a burst of datagrams at most, in batches
    // of one system call each.
    void read();

    // The time-driven work of a member of the bus: the is-alive answer
    // owed, the queries at the start, the bridge's own alive notification.
    void answers_due();
    void queries_due(double mono);
    void announce_due(double mono);
    // The devices whose time ran out go offline, those offline longer
    // than --forget are removed.
    void expire_due(double mono, double wall);
    // The bridge's goodbye, at a clean stop.
    void goodbye();

    // Puts a message on the bus as the bridge, or as source of type
    // devType (a message of another site); false with *why when it failed.
    bool send(Outgoing &out, std::string *why);
    bool send_as(const std::string &source, const std::string &devType, Outgoing &out,
                 std::string *why);
    // Whether this bus carried a message of another site lately, from the
    // sender that the other site's bridge read it from (then it is not
    // sent again; counted). Never, without --federate.
    bool carried(const Federated &f);

private:
    const Peer &sender_of(const Datagram &m);
    void local_message(Datagram &m);
    bool echo(const Datagram &m, const Peer &sender);
    void refused(const Datagram &m, const char *why);
    void track(const Datagram &m, const Peer &sender);
    void offline_by(double wall, const DeviceState *except);
    void query_everyone();
    const zorv::Device &as(uint32_t cipher) const;
    void describe(DeviceState &d, double now);
    bool send(const Zorv_devinfo_t *device, Outgoing &out, std::string *why);
    void said(const char *what, int code) const;

    const Settings &s_;
    Counters &c_;
    DeviceTable &devices_;
    Publisher &publisher_;
    const zorv::Bus &bus_;
    Zorv_businfo_t send_info_{};
    int own_port_ = 0;
    std::set<std::string> local_;
    zorv::Device me_;
    std::optional<zorv::Device> other_; // me_ in the other cipher, when it speaks it
    uint32_t send_cipher_;
    int sys_errno_ = 0; // of the bridge's last own send that failed
    zorv::Guard guard_;
    Zorv_answers_t answers_{}; // the alive answer owed, as Zorv_answers_init leaves it
    zorv::ViewBatch batch_;
    // The last sender, as text, and whether it is the bridge itself.
    sockaddr_storage last_sender_{};
    socklen_t last_sender_len_ = 0;
    Peer last_peer_;
    bool last_own_ = false;
    double start_ = 0;
    std::size_t queries_ = 0;
    double next_alive_ = 0;
    double next_expiry_ = 0;
    // What the bus carried lately, with --federate.
    std::optional<BusEchoes> echoes_;
};

} // namespace zorvtool
