// SPDX-License-Identifier: MIT
// watch.cpp - follows the devices of a zorv bus, with the C++ layer zorv.hpp.
//
// It asks every device (or those of the given types) whether it is alive,
// then prints each alive notification and counts a device as gone once the
// timeout of its last notification has passed:
//
//   watch [--group ADDR] [--port PORT] [--addr ADDRESS] [--types T1,T2]
//         [--for SECONDS]
//
// With --for it stops after that many seconds and prints a summary;
// otherwise it runs until SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zorv.hpp>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_signal(int) { stop_requested = 1; }

struct Options {
    std::string group = "239.255.77.77";
    std::string port = "7477";
    std::string addr = "00000000-0000-4000-8000-0000000057a1";
    std::vector<std::string> types;
    long run_for = 0;
};

void usage(const char *prog)
{
    std::fprintf(stderr,
                 "usage: %s [--group ADDR] [--port PORT] [--addr ADDRESS] [--types T1,T2]\n"
                 "          [--for SECONDS]\n",
                 prog);
}

std::optional<Options> parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i += 2) {
        std::string_view opt = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        std::string_view arg = argv[i + 1];
        if (opt == "--group") {
            o.group = arg;
        } else if (opt == "--port") {
            o.port = arg;
        } else if (opt == "--addr") {
            o.addr = arg;
        } else if (opt == "--types") {
            for (std::size_t start = 0; start <= arg.size();) {
                std::size_t comma = std::min(arg.find(',', start), arg.size());
                if (comma > start)
                    o.types.emplace_back(arg.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (opt == "--for") {
            auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), o.run_for);
            if (ec != std::errc() || end != arg.data() + arg.size() || o.run_for < 0)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (o.addr.size() != Zorv_ADDR_LEN)
        return std::nullopt;
    return o;
}

// What the watcher knows of one device.
struct Seen {
    std::string devType;
    time_t gone_at = 0; // 0: its notification carried no timeout
    bool gone = false;
};

} // namespace

int main(int argc, char **argv)
{
    std::optional<Options> opts = parse_options(argc, argv);
    if (!opts) {
        usage(argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Zorv_error_log = stderr;

    zorv::DeviceConfig config;
    config.addr = opts->addr;
    config.devType = "example.watch";
    std::optional<zorv::Device> self = zorv::Device::create(std::move(config));
    std::optional<zorv::Bus> bus =
        zorv::Bus::join(opts->group.c_str(), opts->port.c_str(), 1, true);
    if (!self || !bus)
        return 1;

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The is-alive query: without a type list it concerns every device.
    zorv::Json body;
    if (!opts->types.empty()) {
        body = zorv::Json::object();
        zorv::Json list = zorv::Json::array();
        for (const std::string &t : opts->types)
            json_object_array_add(list.get(), zorv::Json::string(t).release());
        json_object_object_add(body.get(), "devTypes", list.release());
    }
    if (!bus->send(*self, "request", "isAlive", std::move(body)))
        return 1;
    std::printf("query sent to %s port %s\n", opts->group.c_str(), opts->port.c_str());

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(opts->run_for);
    std::map<std::string, Seen, std::less<>> devices;
    int gone_count = 0;

    while (stop_requested == 0 && (opts->run_for == 0 || Clock::now() < deadline)) {
        // Wake at least once a second to notice devices that went quiet.
        pollfd pfd{bus->fd(), POLLIN, 0};
        int ready = poll(&pfd, 1, 1000);
        if (ready < 0 && errno != EINTR) {
            std::perror("watch: poll");
            break;
        }
        if (ready > 0 && (pfd.revents & POLLIN) != 0) {
            std::optional<zorv::Message> m = bus->read();
            if (m && self->accept(*m) && m->msgType() == "notify" && m->action() == "alive") {
                auto [it, fresh] = devices.try_emplace(std::string(m->source()));
                Seen &d = it->second;
                d.devType = m->devType();
                d.gone_at = m->alive_timeout();
                if (fresh || d.gone) {
                    std::printf("alive %.*s %s", static_cast<int>(m->source().size()),
                                m->source().data(), d.devType.c_str());
                    if (d.gone_at != 0)
                        std::printf(" (gone after %lld s of silence)",
                                    static_cast<long long>(d.gone_at - std::time(nullptr)));
                    std::printf("\n");
                }
                d.gone = false;
            }
        }
        const time_t now = std::time(nullptr);
        for (auto &[addr, d] : devices) {
            if (!d.gone && d.gone_at != 0 && now > d.gone_at) {
                d.gone = true;
                ++gone_count;
                std::printf("gone %s %s\n", addr.c_str(), d.devType.c_str());
            }
        }
    }

    std::size_t alive = 0;
    for (const auto &entry : devices)
        alive += entry.second.gone ? 0 : 1;
    std::printf("summary: %zu seen, %zu alive, %d gone\n", devices.size(), alive, gone_count);
    return 0;
}
