// SPDX-License-Identifier: MIT
// record.cpp - the record subcommand: every datagram of the bus, as the
// wire carried it (refused ones too), with its receive time and sender,
// into a pcap file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bus_command.hpp"
#include "common.hpp"
#include "pcap_file.hpp"
#include "subcommands.hpp"
#include "validate.hpp"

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

// --rotate: a new file once the one being written is this old or would
// grow past this size; --files: how many of them are kept.
struct Rotation {
    double seconds = 0;
    std::size_t bytes = 0;
    std::size_t files = 0; // 0: all
    bool on() const { return seconds > 0 || bytes > 0; }
};

// SECONDS (a number, or with s, min or h) or SIZE (a number with k, M or G:
// KiB, MiB, GiB; a B or iB after it is allowed).
Problem rotation_problem(std::string_view text, Rotation *out)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    std::string unit(text.substr(digits));
    if (digits == 0 || digits > 9)
        return "SECONDS (60, 30s, 10min, 1h) or SIZE (500k, 10M, 1G), not \"" + std::string(text) +
               "\"";
    auto n = static_cast<std::size_t>(std::stoul(std::string(text.substr(0, digits))));
    Rotation r;
    if (unit.empty() || unit == "s")
        r.seconds = static_cast<double>(n);
    else if (unit == "min")
        r.seconds = static_cast<double>(n) * 60;
    else if (unit == "h")
        r.seconds = static_cast<double>(n) * 3600;
    else if (unit == "k" || unit == "K" || unit == "kB" || unit == "KB" || unit == "KiB")
        r.bytes = n << 10;
    else if (unit == "M" || unit == "MB" || unit == "MiB")
        r.bytes = n << 20;
    else if (unit == "G" || unit == "GB" || unit == "GiB")
        r.bytes = n << 30;
    else
        return "SECONDS (60, 30s, 10min, 1h) or SIZE (500k, 10M, 1G), not \"" + std::string(text) +
               "\"";
    if (r.seconds == 0 && r.bytes == 0)
        return "0 would never record a datagram";
    if (r.bytes != 0 && r.bytes < 1024)
        return "a SIZE is at least 1k";
    if (out != nullptr) {
        out->seconds = r.seconds;
        out->bytes = r.bytes;
    }
    return {};
}

// The pcap files of a recording: one, or with --rotate a ring of them,
// each named PREFIX_NNNNN_YYYYmmddHHMMSS.EXT after FILE (PREFIX.EXT) with
// its number and local start time, as tshark names its ring buffer. With
// --files N the oldest beyond N are deleted.
class Recording {
public:
    Recording(std::string path, Rotation rotation) : path_(std::move(path)), rotation_(rotation)
    {
        if (!rotation_.on())
            writer_ = std::make_unique<PcapWriter>(path_);
    }

    void write(double time, const sockaddr_storage &sender, const sockaddr_storage &group,
               std::string_view payload)
    {
        if (rotation_.on() && due(time, PcapWriter::record_size(sender.ss_family, payload.size())))
            next(time);
        writer_->write(time, sender, group, payload);
        ++written_in_file_;
    }

    // What the summary says of where the datagrams went.
    std::string where() const
    {
        if (!rotation_.on())
            return path_;
        if (made_ == 0)
            return "no file yet";
        return std::to_string(made_) + " files (" + std::to_string(kept_.size()) +
               " kept, the last " + kept_.back() + ")";
    }

private:
    bool due(double time, std::size_t record) const
    {
        if (!writer_)
            return true;
        if (rotation_.seconds > 0 && time - started_ >= rotation_.seconds)
            return true;
        // A file holds at least one datagram, however large.
        return rotation_.bytes > 0 && writer_->size() + record > rotation_.bytes &&
               written_in_file_ > 0;
    }

    void next(double time)
    {
        writer_.reset();
        ++made_;
        std::string name = name_of(made_, time);
        writer_ = std::make_unique<PcapWriter>(name);
        started_ = time;
        kept_.push_back(name);
        while (rotation_.files > 0 && kept_.size() > rotation_.files) {
            if (unlink(kept_.front().c_str()) != 0 && errno != ENOENT)
                warn("cannot delete the old recording " + kept_.front() + ": " +
                     std::strerror(errno));
            kept_.pop_front();
        }
        written_in_file_ = 0;
    }

    std::string name_of(std::size_t number, double time) const
    {
        std::size_t slash = path_.rfind('/');
        std::size_t dot = path_.rfind('.');
        bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
        std::string prefix = has_ext ? path_.substr(0, dot) : path_;
        std::string ext = has_ext ? path_.substr(dot) : ".pcap";
        auto whole = static_cast<time_t>(time);
        tm local{};
        localtime_r(&whole, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        char seq[16];
        std::snprintf(seq, sizeof seq, "%05zu", number);
        return prefix + "_" + seq + "_" + stamp + ext;
    }

    std::string path_;
    Rotation rotation_;
    std::unique_ptr<PcapWriter> writer_;
    std::deque<std::string> kept_;
    std::size_t made_ = 0;
    std::size_t written_in_file_ = 0;
    double started_ = 0;
};

// --type, --action, --source, --dev-type: comma lists; a datagram is
// recorded when its header matches each list given. One that is no
// message matches none.
struct Filters {
    std::string types, actions, sources, dev_types;

    bool any() const
    {
        return !types.empty() || !actions.empty() || !sources.empty() || !dev_types.empty();
    }

    bool match(std::string_view datagram) const
    {
        if (!any())
            return true;
        std::optional<zorv::Json> root = zorv::Json::parse(datagram);
        json_object *header = nullptr;
        if (!root || !json_object_object_get_ex(root->get(), "header", &header) ||
            !json_object_is_type(header, json_type_object))
            return false;
        return listed(types, header, "msgType") && listed(actions, header, "action") &&
               listed(sources, header, "source") && listed(dev_types, header, "devType");
    }

private:
    static bool listed(const std::string &list, json_object *header, const char *key)
    {
        if (list.empty())
            return true;
        json_object *value = nullptr;
        if (!json_object_object_get_ex(header, key, &value) ||
            !json_object_is_type(value, json_type_string))
            return false;
        std::string_view text(json_object_get_string(value),
                              static_cast<std::size_t>(json_object_get_string_len(value)));
        for (const std::string &item : split_list(list))
            if (item == text)
                return true;
        return false;
    }
};

} // namespace

void register_record(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::string file;
        Limits limits;
        std::string rotate;
        Rotation rotation;
        Filters filters;
        CLI::Option *files = nullptr;
    };
    add_bus_command<Args>(
        app, status,
        {"record", "Write every datagram of the bus, refused ones too, into a pcap file", 0},
        [](CLI::App &cmd, Args &args) {
            cmd.add_option("file", args.file, "The pcap file to write (-: standard output)")
                ->type_name("FILE")
                ->required();
            add_limits(cmd, args.limits, "datagrams");
            cmd.add_option("--rotate", args.rotate,
                           "A ring of files: a new one when the file is SECONDS old (60, 10min, "
                           "1h) or would pass SIZE (500k, 10M, 1G), each named "
                           "FILE_NNNNN_YYYYmmddHHMMSS with its start time")
                ->type_name("SECONDS|SIZE")
                ->check(validator([](std::string_view v) { return rotation_problem(v, nullptr); }));
            args.files =
                cmd.add_option("--files", args.rotation.files,
                               "Keep only the last N files of --rotate, deleting older ones")
                    ->type_name("N")
                    ->check(number_validator(1, 100000, "a number of files"));
            cmd.add_option("--type", args.filters.types,
                           "Only messages of these types (comma list: request,reply,notify)")
                ->type_name("LIST");
            cmd.add_option("--action", args.filters.actions,
                           "Only messages of these actions (comma list)")
                ->type_name("LIST");
            cmd.add_option("--source", args.filters.sources,
                           "Only messages from these source addresses (comma list)")
                ->type_name("LIST");
            cmd.add_option("--dev-type", args.filters.dev_types,
                           "Only messages of these device types (comma list)")
                ->type_name("LIST");
        },
        [](Args &args) {
            if (!args.rotate.empty())
                rotation_problem(args.rotate, &args.rotation);
            if (args.files->count() > 0 && !args.rotation.on())
                usage_error("--files keeps the files of --rotate, which is not given");
            if (args.rotation.on() && args.file == "-")
                usage_error("--rotate writes files, not standard output");
            Security sec = resolve_security(args.bus);
            BusSession session(args.bus, sec, {.keyed = false, .announced = true});
            int fd = session.bus.fd();
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            deepen_receive_queue(fd);
            Recording recording(args.file, args.rotation);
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
                    std::string_view payload(raw.bytes.data(), raw.length);
                    if (!args.filters.match(payload))
                        return;
                    recording.write(raw.time, raw.sender, group, payload);
                    ++datagrams;
                    bytes += raw.length;
                });
            if (chatty(args.bus))
                say(std::to_string(datagrams) + " datagrams, " + std::to_string(bytes) +
                    " bytes, in " + recording.where());
            return 0;
        });
}

} // namespace zorvtool
