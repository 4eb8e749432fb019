// SPDX-License-Identifier: MIT
// record.cpp - the record subcommand: every datagram of the bus, as the
// wire carried it (refused ones too), with its receive time and sender,
// into a pcap file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "bus_command.hpp"
#include "common.hpp"
#include "pcap_file.hpp"
#include "subcommands.hpp"

namespace zorvtool {

namespace {

// The largest UDP payload, and room to tell when one was cut.
constexpr std::size_t kMaxDatagram = 65536;

// One datagram straight from the socket: the library would parse it, and
// the recording wants the bytes as they came.
struct Raw {
    std::vector<char> bytes = std::vector<char>(kMaxDatagram);
    std::size_t length = 0;
    sockaddr_storage sender{};
    double time = 0;
};

bool receive_raw(int fd, Raw &raw)
{
    iovec iov{raw.bytes.data(), raw.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &raw.sender;
    msg.msg_namelen = sizeof raw.sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
        return false;
    raw.length = static_cast<std::size_t>(n);
    raw.time = wall_now();
    // The kernel's time of arrival, when it gave one.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            raw.time = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }
    return true;
}

} // namespace

void register_record(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::string file;
        Limits limits;
    };
    add_bus_command<Args>(
        app, status,
        {"record", "Write every datagram of the bus, refused ones too, into a pcap file", 0},
        [](CLI::App &cmd, Args &args) {
            cmd.add_option("file", args.file, "The pcap file to write (-: standard output)")
                ->type_name("FILE")
                ->required();
            add_limits(cmd, args.limits, "datagrams");
        },
        [](Args &args) {
            Security sec = resolve_security(args.bus);
            BusSession session(args.bus, sec, {.keyed = false, .announced = true});
            int fd = session.bus.fd();
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            deepen_receive_queue(fd);
            PcapWriter writer(args.file);
            sockaddr_storage group{};
            std::memcpy(&group, &session.bus.info()->addr, sizeof group);
            Raw raw;
            std::size_t datagrams = 0;
            std::size_t bytes = 0;
            follow_bus(
                fd, session.stop, args.limits.seconds, [&] { return args.limits.more(datagrams); },
                [&] {
                    if (!receive_raw(fd, raw))
                        return;
                    writer.write(raw.time, raw.sender, group,
                                 std::string_view(raw.bytes.data(), raw.length));
                    ++datagrams;
                    bytes += raw.length;
                });
            if (chatty(args.bus))
                say(std::to_string(datagrams) + " datagrams, " + std::to_string(bytes) +
                    " bytes, in " + args.file);
            return 0;
        });
}

} // namespace zorvtool
