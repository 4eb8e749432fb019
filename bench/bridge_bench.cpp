// SPDX-License-Identifier: MIT
// bridge_bench.cpp - what `zorv bridge` adds: messages per second through
// one bridge, and the delay from the bus to an MQTT subscriber and from one
// site's bus to another's, with 1, 50 and 200 devices sending. The baseline
// is the same message from the same sender to a plain member of the bus, in
// the same run. And the bridge's CPU time per message at 20,000 messages a
// second from 1,000 and from 100,000 sources, the first the baseline of the
// second: what a large table of devices costs each message.
//
// Starts its own mosquitto on a free loopback port and two federating
// bridges, so it runs only inside the private-bus namespace:
//   scripts/private-bus build/bench/zorv_bench_bridge [benchmark flags]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "mqtt_support.hpp"
#include "private_netns.hpp"
#include "zorv.h"

#ifndef ZORV_TOOL
#error "ZORV_TOOL must name the zorv binary"
#endif

namespace {

using zorv_test::Broker;
using zorv_test::Child;
using zorv_test::Client;

constexpr const char *kGroupA = "239.255.43.1";
constexpr const char *kGroupB = "239.255.43.2";
// The bus of the bridge with a table of a hundred thousand devices and more.
constexpr const char *kGroupD = "239.255.43.4";
constexpr const char *kPort = "7443";
constexpr int kMaxDevices = 200;
constexpr int kBurst = 100;
constexpr double kWait = 2.0; // seconds before a message counts as lost

struct Env {
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Child> bridge_a;
    std::unique_ptr<Child> bridge_b;
    // A bridge of bus A that does not federate: what one bridge costs by
    // itself (a federating bridge also takes its own messages back).
    std::unique_ptr<Child> bridge_c;
    // The bridge of bus D, of site d, whose table holds every source of the
    // sources case.
    std::unique_ptr<Child> bridge_d;
    std::unique_ptr<Client> subscriber;
    Zorv_businfo_t sender{};   // sends on A as the devices
    Zorv_businfo_t member_a{}; // a plain member of A: the baseline
    Zorv_businfo_t member_b{}; // a plain member of B: site to site
    Zorv_businfo_t sender_d{}; // sends on D as the sources
    std::vector<Zorv_devinfo_t> devices;
    std::string federation_key; // the file of the key that the sites share
    int known = 0;              // devices that the bridges have heard
    long seq = 0;
    // Messages that the subscriber should have by now: every message sent
    // on A reaches it unless the bridge or the broker dropped it.
    std::size_t expect = 0;
};
Env g;

Zorv_businfo_t join(const char *group)
{
    Zorv_businfo_t bus{};
    bus.sfd = -1;
    bus.hops = 1;
    if (!Zorv_join_bus(group, kPort, 1, 1, &bus))
        std::fprintf(stderr, "cannot join %s\n", group);
    int room = 4 << 20;
    setsockopt(bus.sfd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    return bus;
}

// The zorv binary that runs the bridges: the one built beside, or another
// build's (ZORV_BENCH_TOOL), to set two of them side by side.
const char *tool()
{
    const char *other = std::getenv("ZORV_BENCH_TOOL");
    return other != nullptr && *other != '\0' ? other : ZORV_TOOL;
}

std::unique_ptr<Child> bridge(const char *site, const char *group, bool federate = true,
                              const std::vector<std::string> &extra = {})
{
    std::vector<std::string> argv = {tool(),   "bridge", "--broker", g.broker->address(),
                                     "--site", site,     "--group",  group,
                                     "--port", kPort,    "--queue",  "100000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (federate) {
        argv.emplace_back("--federate");
        argv.emplace_back("--federation-key-file");
        argv.emplace_back(g.federation_key);
    }
    return std::make_unique<Child>(argv);
}

bool set_up()
{
    g.broker = std::make_unique<Broker>();
    char key[] = "/tmp/zorv-bench-federation-XXXXXX";
    int fd = mkstemp(key);
    if (fd < 0)
        return false;
    static constexpr char kKey[] =
        "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
    bool written = write(fd, kKey, sizeof kKey - 1) == static_cast<ssize_t>(sizeof kKey - 1);
    close(fd);
    if (!written)
        return false;
    g.federation_key = key;
    if (!g.broker->running()) {
        std::fprintf(stderr, "no broker: %s\n", g.broker->reason().c_str());
        return false;
    }
    g.subscriber = std::make_unique<Client>(g.broker->port(),
                                            std::vector<std::string>{"zorv/a/msg/+/notify/bench"});
    g.bridge_a = bridge("a", kGroupA);
    g.bridge_b = bridge("b", kGroupB);
    g.bridge_c = bridge("c", kGroupA, false);
    g.bridge_d = bridge("d", kGroupD, false, {"--max-devices", "200000"});
    g.sender = join(kGroupA);
    g.member_a = join(kGroupA);
    g.member_b = join(kGroupB);
    g.sender_d = join(kGroupD);
    for (int i = 0; i < kMaxDevices; ++i) {
        Zorv_devinfo_t d{};
        std::snprintf(d.addr, sizeof d.addr, "0000be00-0000-4000-8000-%012d", i);
        d.devType = "bench.sensor";
        d.alivemax = 3600;
        d.enabledCiphers = Zorv_CIPHER_NONE;
        d.sendCipher = Zorv_CIPHER_NONE;
        g.devices.push_back(d);
    }
    // Both bridges connected: their statuses retained on the broker. They
    // read the key file as they started.
    Client status(g.broker->port(), {"zorv/+/bridge/status"});
    bool up = zorv_test::eventually(
        [&] {
            return status.count([](const zorv_test::Received_mqtt &r) {
                return r.payload == "online";
            }) >= 4;
        },
        10);
    unlink(g.federation_key.c_str());
    return up;
}

// Sends the next message from device i; its sequence number.
long send(int i)
{
    long seq = ++g.seq;
    json_object *body = json_object_new_object();
    json_object_object_add(body, "seq", json_object_new_int64(seq));
    Zorv_write_busl(&g.sender, &g.devices[static_cast<std::size_t>(i)], "notify", "bench", body,
                    nullptr);
    ++g.expect;
    return seq;
}

// Reads bus until a datagram with this sequence number comes; false after
// kWait seconds.
bool await_on_bus(const Zorv_businfo_t &bus, long seq)
{
    static char buf[65536];
    std::string want = "\"seq\":" + std::to_string(seq) + "}";
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pollfd p{bus.sfd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kWait * 1000)) != 1)
            return false;
        ssize_t n = recv(bus.sfd, buf, sizeof buf - 1, 0);
        if (n > 0 &&
            std::string_view(buf, static_cast<std::size_t>(n)).find(want) != std::string_view::npos)
            return true;
    }
}

// Empties a member's queue.
void drain(const Zorv_businfo_t &bus)
{
    static char buf[65536];
    while (recv(bus.sfd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Lets what is on its way arrive, then counts from what the subscriber
// has: what an earlier case lost is not charged to the next.
void settle()
{
    g.subscriber->wait_received(g.expect, 0.5);
    g.expect = g.subscriber->received();
    g.subscriber->clear();
    drain(g.member_a);
    drain(g.member_b);
}

// The bridges hear each of the first n devices before their case runs, so
// that their tables and the broker's retained objects hold n devices.
void introduce(int n)
{
    for (; g.known < n; ++g.known)
        send(g.known);
    settle();
}

// Waits for the subscriber to have every message sent; false (and the
// count taken from what it has) when some did not come.
bool await_subscriber()
{
    if (g.subscriber->wait_received(g.expect, kWait))
        return true;
    g.expect = g.subscriber->received();
    return false;
}

// CPU seconds that a process used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string rest = stat.substr(close + 2);
    std::size_t pos = 0;
    while (fields.size() < 15) {
        std::size_t sp = rest.find(' ', pos);
        fields.push_back(rest.substr(pos, sp - pos));
        pos = sp + 1;
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
    return static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Baseline: from the sender to a plain member of the same bus.
void BM_BusToMember(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    introduce(n);
    int i = 0;
    std::size_t lost = 0;
    for (auto _ : state) {
        long seq = send(i++ % n);
        lost += await_on_bus(g.member_a, seq) ? 0 : 1;
    }
    state.counters["lost"] = static_cast<double>(lost);
    // The bridge carried all of these too, as fast as it could.
    settle();
}

// From the bus through the bridge and the broker to a subscriber.
void BM_BusToSubscriber(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    introduce(n);
    int i = 0;
    std::size_t lost = 0;
    for (auto _ : state) {
        send(i++ % n);
        lost += await_subscriber() ? 0 : 1;
    }
    state.counters["lost"] = static_cast<double>(lost);
}

// From site A's bus through both bridges and the broker to site B's bus.
void BM_SiteToSite(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    introduce(n);
    drain(g.member_b);
    int i = 0;
    std::size_t lost = 0;
    for (auto _ : state) {
        long seq = send(i++ % n);
        lost += await_on_bus(g.member_b, seq) ? 0 : 1;
        g.subscriber->clear();
    }
    state.counters["lost"] = static_cast<double>(lost);
}

// Bursts of kBurst messages as fast as the sender goes, each burst waited
// for at the subscriber: messages per second through one bridge, and the
// bridge's CPU time per message.
void BM_Throughput(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    introduce(n);
    std::size_t lost = 0;
    std::size_t carried = 0;
    double cpu_before = cpu_seconds(g.bridge_a->pid());
    int i = 0;
    for (auto _ : state) {
        std::size_t before = g.expect;
        for (int k = 0; k < kBurst; ++k)
            send(i++ % n);
        await_subscriber();
        lost += before + kBurst - g.expect;
        carried += kBurst;
        g.subscriber->clear();
    }
    double cpu = cpu_seconds(g.bridge_a->pid()) - cpu_before;
    state.SetItemsProcessed(static_cast<int64_t>(carried - lost));
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["bridge_us_per_msg"] =
        carried > 0 ? cpu * 1e6 / static_cast<double>(carried) : 0;
}

// Messages of one stream, and the payload of the baseline: what the
// bridge published for a message of the same kind.
constexpr int kStream = 4000;
std::string g_sample;

// The retained message that shows a subscriber that it subscribed, on a
// topic of its own: a topic made from a filter with wildcards is no topic
// that a broker takes a publish to.
constexpr const char *kReady = "zorv-bench/subscribed";

// Puts the marker on the broker once, for every subscriber of the run:
// published again, or cleared, while one subscribes, it would reach that
// one twice, and so count for a message of the stream. True once a client
// has it.
bool mark_ready()
{
    static bool marked = false;
    if (!marked) {
        Client pub(g.broker->port(), {});
        pub.publish(kReady, "ready", true);
        Client check(g.broker->port(), {kReady});
        marked = check.wait_for([](const zorv_test::Received_mqtt &r) { return r.retained; }, 5)
                     .has_value();
    }
    return marked;
}

// mosquitto_sub taking count messages of topic (and the marker, which
// shows that it subscribed) to a file; started and waited for until it is
// subscribed, null when it did not say so.
std::unique_ptr<Child> subscriber(const std::string &topic, int count)
{
    if (!mark_ready())
        return nullptr;
    auto sub = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(g.broker->port()), "-t",
        topic, "-t", kReady, "-C", std::to_string(count + 1)});
    if (!zorv_test::eventually([&] { return !sub->out().empty(); }, 5))
        return nullptr;
    return sub;
}

double seconds_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// Whether a subscriber's output holds each message of the stream first to
// last once and nothing else but the marker: a message carried back onto
// the bus and published again would otherwise pass for one of the stream.
bool whole_stream(const std::string &out, long first, long last)
{
    std::set<long> seen;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line == "ready")
            continue;
        std::size_t at = line.find("\"seq\":");
        if (at == std::string::npos)
            return false;
        long seq = std::strtol(line.c_str() + at + 6, nullptr, 10);
        if (seq < first || seq > last || !seen.insert(seq).second)
            return false;
    }
    return seen.size() == static_cast<std::size_t>(last - first + 1);
}

// The baseline: mosquitto_pub sending kStream lines of the bridge's own
// payload to mosquitto_sub, on the same broker.
void BM_MosquittoPubToSub(benchmark::State &state)
{
    std::string lines;
    for (int i = 0; i < kStream; ++i)
        lines += g_sample + "\n";
    char path[] = "/tmp/zorv-bench-lines-XXXXXX";
    close(mkstemp(path));
    std::ofstream(path) << lines;
    const std::string topic = "zorv/base/msg/0000be00-0000-4000-8000-000000000000/notify/bench";
    double total = 0;
    std::size_t got = 0;
    for (auto _ : state) {
        auto sub = subscriber(topic, kStream);
        if (!sub) {
            state.SkipWithError("mosquitto_sub did not subscribe");
            break;
        }
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        Child pub({"/bin/sh", "-c",
                   "exec /usr/bin/mosquitto_pub -h 127.0.0.1 -p " +
                       std::to_string(g.broker->port()) + " -t " + topic + " -l < " + path});
        bool all = sub->wait(30) == 0;
        double t = seconds_since(start);
        state.SetIterationTime(t);
        total += t;
        got += all ? kStream : 0;
    }
    unlink(path);
    state.counters["msgs_per_s"] = total > 0 ? static_cast<double>(got) / total : 0;
}

// The same stream from bus A through the bridge of site c to
// mosquitto_sub: messages per second, and the bridge's CPU time per
// message.
void BM_BridgeToSub(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    introduce(n);
    double total = 0;
    double cpu = 0;
    std::size_t got = 0;
    std::size_t sent = 0;
    int i = 0;
    for (auto _ : state) {
        auto sub = subscriber("zorv/c/msg/+/notify/bench", kStream);
        if (!sub) {
            state.SkipWithError("mosquitto_sub did not subscribe");
            break;
        }
        double cpu_before = cpu_seconds(g.bridge_c->pid());
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        long first = g.seq + 1;
        for (int k = 0; k < kStream; ++k)
            send(i++ % n);
        bool all = sub->wait(30) == 0;
        double t = seconds_since(start);
        all = all && whole_stream(sub->out(), first, g.seq);
        cpu += cpu_seconds(g.bridge_c->pid()) - cpu_before;
        state.SetIterationTime(t);
        total += t;
        sent += kStream;
        got += all ? kStream : 0;
    }
    settle();
    state.counters["msgs_per_s"] = total > 0 ? static_cast<double>(got) / total : 0;
    state.counters["bridge_us_per_msg"] = sent > 0 ? cpu * 1e6 / static_cast<double>(sent) : 0;
    state.counters["lost_streams"] = static_cast<double>(sent - got) / kStream;
}

// ---- A large table of devices

// The rate of the sources case, and the messages of one iteration: a
// second's worth.
constexpr int kSourcesRate = 20000;
constexpr int kSourcesBatch = 20000;
// Sources that bridge d has heard, and the messages of the case sent so
// far: the j-th comes from source (j * kSourcesStride) mod n, so that every
// n messages come from every source once, in an order that jumps about the
// table. The stride is prime to 1,000 and to 100,000.
int g_sources_known = 0;
long g_sources_sent = 0;
constexpr long kSourcesStride = 7919;

// CPU time that a process ran so far, in nanoseconds: the scheduler's own
// count, finer than the clock ticks of /proc/PID/stat.
double cpu_ns(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

// Sends one message from source i of bus D.
void send_from_source(long i)
{
    Zorv_devinfo_t d{};
    std::snprintf(d.addr, sizeof d.addr, "0000be01-0000-4000-8000-%012ld", i);
    d.devType = "bench.sensor";
    d.alivemax = 3600;
    d.enabledCiphers = Zorv_CIPHER_NONE;
    d.sendCipher = Zorv_CIPHER_NONE;
    json_object *body = json_object_new_object();
    json_object_object_add(body, "seq", json_object_new_int64(++g.seq));
    Zorv_write_busl(&g.sender_d, &d, "notify", "bench", body, nullptr);
}

// Sends from the sources source(0) to source(count - 1) at kSourcesRate a
// second, paced in slices of a millisecond: the seconds it took.
template <typename Source>
double send_paced(long count, Source source)
{
    constexpr long kSlice = kSourcesRate / 1000;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec next = start;
    for (long j = 0; j < count;) {
        for (long k = 0; k < kSlice && j < count; ++k, ++j)
            send_from_source(source(j));
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return seconds_since(start);
}

// Waits until a process runs less than a twentieth of the time (what it had
// to publish is out); false after timeout seconds.
bool idle(pid_t pid, double timeout)
{
    constexpr double kLook = 0.2;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (seconds_since(start) < timeout) {
        double before = cpu_ns(pid);
        timespec pause{0, static_cast<long>(kLook * 1e9)};
        nanosleep(&pause, nullptr);
        if (cpu_ns(pid) - before < kLook * 1e9 / 20)
            return true;
    }
    return false;
}

// Bridge d hears every source of n once, and has published their objects.
bool introduce_sources(int n, Client &sub)
{
    if (g_sources_known < n) {
        long first = g_sources_known;
        send_paced(n - first, [first](long j) { return first + j; });
        g_sources_known = n;
    }
    bool quiet = idle(g.bridge_d->pid(), 120);
    sub.clear();
    return quiet;
}

// Messages at 20,000 a second from n sources through bridge d to a
// subscriber: the bridge's CPU time per message, and what was lost.
void BM_Sources(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    Client sub(g.broker->port(), {"zorv/d/msg/+/notify/bench"});
    if (!introduce_sources(n, sub)) {
        state.SkipWithError("the bridge never went quiet after hearing the sources");
        return;
    }
    double cpu = 0;
    double sending = 0;
    std::size_t sent = 0;
    std::size_t lost = 0;
    for (auto _ : state) {
        std::size_t before = sub.received();
        double cpu_before = cpu_ns(g.bridge_d->pid());
        double t = send_paced(kSourcesBatch,
                              [n](long) { return (g_sources_sent++ * kSourcesStride) % n; });
        sub.wait_received(before + kSourcesBatch, 10);
        cpu += cpu_ns(g.bridge_d->pid()) - cpu_before;
        lost += before + kSourcesBatch - std::min(sub.received(), before + kSourcesBatch);
        sent += kSourcesBatch;
        sending += t;
        state.SetIterationTime(t);
        sub.clear();
    }
    state.counters["bridge_us_per_msg"] = sent > 0 ? cpu / 1e3 / static_cast<double>(sent) : 0;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["sent_per_s"] = sending > 0 ? static_cast<double>(sent) / sending : 0;
}

void register_all()
{
    // The bridge's own payload, for the baseline.
    introduce(1);
    send(0);
    g.subscriber->wait_received(g.expect, kWait);
    for (const zorv_test::Received_mqtt &r : g.subscriber->messages())
        g_sample = r.payload;
    settle();
    benchmark::RegisterBenchmark("mosquitto/pub_to_sub", BM_MosquittoPubToSub)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (int n : {1, 200})
        benchmark::RegisterBenchmark("bridge/bus_to_sub", BM_BridgeToSub)
            ->Arg(n)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    // The smaller table first: the table only grows.
    for (int n : {1000, 100000})
        benchmark::RegisterBenchmark("bridge/sources", BM_Sources)
            ->Arg(n)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (int n : {1, 50, 200}) {
        benchmark::RegisterBenchmark("bridge/bus_to_member", BM_BusToMember)
            ->Arg(n)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("bridge/bus_to_subscriber", BM_BusToSubscriber)
            ->Arg(n)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("bridge/site_to_site", BM_SiteToSite)
            ->Arg(n)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("bridge/throughput", BM_Throughput)
            ->Arg(n)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!zorv_test::inside_private_bus()) {
        std::fprintf(stderr,
                     "zorv_bench_bridge starts a broker and opens bus sockets, so it runs only "
                     "on a private bus:\n  scripts/private-bus %s [flags]\n",
                     argv[0]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    if (!set_up())
        return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g.bridge_a->stop();
    g.bridge_b->stop();
    g.bridge_c->stop();
    g.bridge_d->stop();
    return 0;
}
