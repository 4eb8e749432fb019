// SPDX-License-Identifier: MIT
// The broker failure matrix: for each broker setup (a 3-node NATS cluster,
// two mosquitto brokers joined by mosquitto's own bridge, a 3-node RabbitMQ
// cluster), each fault (kill -9, SIGSTOP then SIGCONT, a clean stop) of a
// broker node and of a bridge, what a reader of the broker finds once the
// fault is over: every live device online, the dead one offline, the
// bridge's status and heartbeat as docs/bridge.md tells a consumer to read
// them, within the bounds below; during a bridge's outage, a stale site told
// as stale. A second site, federated, whose node lives, stays right
// throughout, and carries the first site's messages again.
//
// Long (every case starts its own cluster): run by `make check-bridge-matrix`,
// not by the suite.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "private_bus.hpp"

#ifndef ZORV_TOOL
#error "ZORV_TOOL must name the zorv binary"
#endif

using namespace zorv_test;

namespace {

constexpr const char *kGroupM = "239.255.36.1";
constexpr const char *kGroupN = "239.255.36.2";
constexpr const char *kBusPort = "7436";
constexpr const char *kBridgeM = "0000b000-0000-4000-8000-0000000000e1";
constexpr const char *kBridgeN = "0000b000-0000-4000-8000-0000000000e2";
// The device of site m that lives throughout, the one that dies (kill -9,
// no goodbye) as the fault begins, and the device of site n.
constexpr const char *kLive = "0000f000-0000-4000-8000-000000000001";
constexpr const char *kDead = "0000f000-0000-4000-8000-000000000002";
constexpr const char *kPeer = "0000f000-0000-4000-8000-000000000003";
// Devices announce themselves every 2 s: gone 4 s after their last one.
constexpr int kAlivePeriod = 2;
// The bridges' keep-alive: a heartbeat every third of it, stale after three
// heartbeats missed.
constexpr int kKeepalive = 5;
constexpr double kStaleAfter = 3.0 * kKeepalive / 3.0;

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string one_decimal(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// ---- The broker setups ---------------------------------------------------

// Brokers of one setup, its nodes numbered from 0. Node 0 is the first of
// site m's list and the one that the node faults hit; the last node is the
// reader's, and site n's list begins after node 0.
class Brokers {
public:
    virtual ~Brokers() = default;
    virtual bool running() const = 0;
    virtual std::string reason() const = 0;
    virtual int size() const = 0;
    virtual int port(int node) const = 0;
    virtual void kill_hard(int node) = 0;
    virtual void pause(int node) = 0;
    virtual void resume(int node) = 0;
    virtual void stop_clean(int node) = 0;
    // Whether a new subscription to a filter with '+' or '#' is given what
    // is retained under it; where not, the reader follows the site from the
    // start instead, as docs/bridge.md tells a consumer of such a broker,
    // and a bridge that starts again cannot read back what it left: there
    // it keeps a state file.
    virtual bool retained_by_wildcard() const { return true; }
    // What a node wrote to its log, for a case that failed.
    virtual std::string log(int /*node*/) const { return ""; }

    std::string address(int node) const { return "127.0.0.1:" + std::to_string(port(node)); }
    // The broker list of a bridge, from node first round the others.
    std::string list_from(int first) const
    {
        std::string out;
        for (int i = 0; i < size(); ++i)
            out += (i == 0 ? "" : ",") + address((first + i) % size());
        return out;
    }
};

class NatsBrokers : public Brokers {
public:
    bool running() const override { return c_.running(); }
    std::string reason() const override { return c_.reason(); }
    int size() const override { return c_.size(); }
    int port(int node) const override { return c_.mqtt_port(node); }
    void kill_hard(int node) override { c_.kill_hard(node); }
    void pause(int node) override { c_.pause(node); }
    void resume(int node) override { c_.resume(node); }
    void stop_clean(int node) override { c_.stop_clean(node); }
    std::string log(int node) const override { return c_.log(node); }

private:
    NatsCluster c_{3};
};

// Two mosquitto brokers, the second joined to the first by mosquitto's own
// bridge, carrying the whole of zorv/ both ways at QoS 1 (retained messages
// with their flag), and noticing a hung first broker within 5 s.
class MosquittoPair : public Brokers {
public:
    MosquittoPair()
        : a_(std::make_unique<Broker>()), b_(std::make_unique<Broker>("allow_anonymous true\n"
                                                                      "connection pair\n"
                                                                      "address " +
                                                                      a_->address() +
                                                                      "\n"
                                                                      "topic zorv/# both 1\n"
                                                                      "keepalive_interval 5\n"
                                                                      "restart_timeout 1 2\n"
                                                                      "cleansession true\n"))
    {
    }
    bool running() const override { return a_->running() && b_->running(); }
    std::string reason() const override { return a_->reason() + b_->reason(); }
    int size() const override { return 2; }
    int port(int node) const override { return at(node).port(); }
    void kill_hard(int node) override { at(node).kill_hard(); }
    void pause(int node) override { at(node).pause(); }
    void resume(int node) override { at(node).resume(); }
    void stop_clean(int node) override { at(node).stop_clean(); }

private:
    Broker &at(int node) const { return node == 0 ? *a_ : *b_; }
    std::unique_ptr<Broker> a_;
    std::unique_ptr<Broker> b_;
};

// Runs a shell command line; whether it exited 0.
bool shell(const std::string &line) { return std::system(line.c_str()) == 0; }

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A 3-node RabbitMQ cluster with its MQTT plugin on loopback ports, the
// nodes joined to the first, the mirroring policy of docs/bridge.md on the
// plugin's queues, and a tick of 10 s between the nodes (60 s by default),
// so that a hung node is noticed by the others within a bound a consumer
// can wait for. Every node is stopped when it goes.
class RabbitCluster : public Brokers {
public:
    RabbitCluster()
    {
        if (access("/usr/sbin/rabbitmq-server", X_OK) != 0) {
            reason_ = "no rabbitmq-server installed (make deps installs it)";
            return;
        }
        passwd *user = getpwnam("rabbitmq");
        if (geteuid() != 0 || user == nullptr) {
            reason_ = "RabbitMQ's nodes need root and the rabbitmq user";
            return;
        }
        char dir[] = "/tmp/zorv-rabbitmq-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            reason_ = std::string("no scratch directory: ") + std::strerror(errno);
            return;
        }
        dir_ = dir;
        chmod(dir_.c_str(), 0755);
        // The nodes and rabbitmqctl find the cookie that they share in HOME.
        env_ = "HOME='" + dir_ + "' ";
        std::ofstream(dir_ + "/.erlang.cookie") << "zorvmatrixcookie";
        chmod((dir_ + "/.erlang.cookie").c_str(), 0400);
        for (int n = 0; n < 3; ++n)
            start(n);
        if (!shell("chown -R rabbitmq:rabbitmq '" + dir_ + "'")) {
            reason_ = "could not give the scratch directory to the rabbitmq user";
            return;
        }
        for (int n = 0; n < 3; ++n)
            launch(n);
        for (int n = 0; n < 3; ++n)
            if (!eventually([&] { return publish_acknowledged(mqtt_[n], "zorv-ready", "1", 2.0); },
                            120)) {
                reason_ = "RabbitMQ node " + name(n) + " never took an MQTT publish: " +
                          read_file(node_dir(n) + "/out").substr(0, 2000);
                return;
            }
        for (int n = 1; n < 3; ++n)
            if (!ctl(n, "stop_app") || !ctl(n, "join_cluster " + name(0)) || !ctl(n, "start_app")) {
                reason_ = name(n) + " did not join the cluster";
                return;
            }
        if (!ctl(0, "set_policy ha-mqtt '^mqtt-subscription-' "
                    "'{\"ha-mode\":\"all\",\"ha-sync-mode\":\"automatic\"}' --apply-to queues")) {
            reason_ = "the mirroring policy was refused";
            return;
        }
        for (int n = 0; n < 3; ++n)
            if (!eventually([&] { return publish_acknowledged(mqtt_[n], "zorv-ready", "1", 2.0); },
                            60)) {
                reason_ = "RabbitMQ node " + name(n) + " left the cluster unready";
                return;
            }
        running_ = true;
    }

    ~RabbitCluster() override
    {
        for (int n = 0; n < 3; ++n)
            signal_node(n, SIGKILL);
        if (!dir_.empty())
            shell(env_ + "epmd -kill >/dev/null 2>&1; rm -rf '" + dir_ + "'");
    }
    RabbitCluster(const RabbitCluster &) = delete;
    RabbitCluster &operator=(const RabbitCluster &) = delete;

    bool running() const override { return running_; }
    std::string reason() const override { return reason_; }
    int size() const override { return 3; }
    int port(int node) const override { return mqtt_[node]; }
    bool retained_by_wildcard() const override { return false; }
    void kill_hard(int node) override { signal_node(node, SIGKILL); }
    void pause(int node) override { signal_node(node, SIGSTOP); }
    void resume(int node) override { signal_node(node, SIGCONT); }
    void stop_clean(int node) override { signal_node(node, SIGTERM); }

private:
    static std::string name(int n) { return "r" + std::to_string(n + 1) + "@localhost"; }
    std::string node_dir(int n) const { return dir_ + "/n" + std::to_string(n + 1); }

    // Its files and ports.
    void start(int n)
    {
        std::string d = node_dir(n);
        mkdir(d.c_str(), 0755);
        mkdir((d + "/mnesia").c_str(), 0755);
        mkdir((d + "/log").c_str(), 0755);
        std::ofstream(d + "/enabled_plugins") << "[rabbitmq_mqtt].\n";
        mqtt_[n] = free_loopback_port();
        std::ofstream(d + "/rabbitmq.conf")
            << "listeners.tcp.1 = 127.0.0.1:" << free_loopback_port() << "\n"
            << "mqtt.listeners.tcp.1 = 127.0.0.1:" << mqtt_[n] << "\n"
            << "mqtt.allow_anonymous = true\n"
            << "loopback_users = none\n"
            << "net_ticktime = 10\n";
        dist_[n] = free_loopback_port();
    }

    void launch(int n)
    {
        std::string d = node_dir(n);
        shell(env_ + "RABBITMQ_NODENAME=" + name(n) + " RABBITMQ_MNESIA_BASE=" + d +
              "/mnesia RABBITMQ_LOG_BASE=" + d + "/log RABBITMQ_ENABLED_PLUGINS_FILE=" + d +
              "/enabled_plugins RABBITMQ_CONFIG_FILE=" + d +
              "/rabbitmq RABBITMQ_DIST_PORT=" + std::to_string(dist_[n]) +
              " RABBITMQ_PID_FILE=" + d + "/pid rabbitmq-server >" + d + "/out 2>&1 &");
    }

    bool ctl(int n, const std::string &command) const
    {
        return shell(env_ + "rabbitmqctl -q -n " + name(n) + " " + command + " >>'" + dir_ +
                     "/ctl.log' 2>&1");
    }

    // The node's Erlang process (not a child of this one: its pid file
    // names it) signalled; after SIGKILL or SIGTERM, waited for until gone.
    void signal_node(int n, int sig)
    {
        std::string text = read_file(node_dir(n) + "/pid");
        if (text.empty())
            return;
        auto pid = static_cast<pid_t>(std::stol(text));
        if (kill(pid, sig) != 0 || (sig != SIGKILL && sig != SIGTERM))
            return;
        eventually([&] { return kill(pid, 0) != 0 || zombie(pid); }, 30);
        unlink((node_dir(n) + "/pid").c_str());
    }

    static bool zombie(pid_t pid)
    {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
    }

    std::string dir_;
    std::string env_;
    int mqtt_[3] = {};
    int dist_[3] = {};
    bool running_ = false;
    std::string reason_;
};

std::unique_ptr<Brokers> make_brokers(const std::string &setup)
{
    if (setup == "nats")
        return std::make_unique<NatsBrokers>();
    if (setup == "mosquitto")
        return std::make_unique<MosquittoPair>();
    return std::make_unique<RabbitCluster>();
}

// ---- What a reader finds ---------------------------------------------------

// The last payload of each topic of a site that a reader has.
using Snapshot = std::map<std::string, std::string>;

Snapshot last_of_each(const std::vector<Received_mqtt> &got)
{
    Snapshot s;
    for (const Received_mqtt &r : got)
        s[r.topic] = r.payload;
    return s;
}

std::string topic(const std::string &site, const std::string &rest)
{
    return "zorv/" + site + "/" + rest;
}

// What a newcomer reads: a fresh subscription to the site's prefix, once it
// holds each of the topics awaited (or after 3 s, with what it holds).
Snapshot newcomer(int port, const std::string &site, const std::vector<std::string> &awaited)
{
    Client c(port, {"zorv/" + site + "/#"});
    eventually(
        [&] {
            Snapshot s = last_of_each(c.messages());
            for (const std::string &t : awaited)
                if (s.count(t) == 0)
                    return false;
            return true;
        },
        3);
    return last_of_each(c.messages());
}

// What the bridge of a site is to be seen doing.
enum class Bridge { kRunning, kStoppedCleanly, kGone };

std::string quoted(const Snapshot &s, const std::string &t)
{
    auto it = s.find(t);
    return it == s.end() ? "nothing" : "'" + it->second + "'";
}

// What is wrong in what a reader found of site, with devices live and dead
// ("" when it is right).
std::string wrong(const Snapshot &s, const std::string &site, Bridge bridge,
                  const std::vector<std::string> &live, const std::vector<std::string> &dead)
{
    std::string status = topic(site, "bridge/status");
    std::string beat = topic(site, "bridge/heartbeat");
    auto payload = [&](const std::string &t) {
        auto it = s.find(t);
        return it == s.end() ? std::string() : it->second;
    };
    double age = 1e9;
    if (zorv::Json h = parse(payload(beat)); h.get() != nullptr)
        age =
            static_cast<double>(std::time(nullptr)) - json_object_get_double(get(h.get(), "time"));
    if (bridge == Bridge::kGone)
        return payload(status) == "offline" || age > kStaleAfter
                   ? ""
                   : "status " + quoted(s, status) + " with a heartbeat " + one_decimal(age) +
                         " s old, for a bridge gone";
    bool running = bridge == Bridge::kRunning;
    if (payload(status) != (running ? "online" : "offline"))
        return "status " + quoted(s, status);
    if (running && age > kStaleAfter)
        return "heartbeat " + one_decimal(age) + " s old";
    auto device = [&](const std::string &addr, bool online) -> std::string {
        std::string object = topic(site, "device/" + addr);
        std::string availability = object + "/availability";
        zorv::Json o = parse(payload(object));
        json_object *flag = o.get() != nullptr ? get(o.get(), "online") : nullptr;
        if (flag == nullptr || json_object_get_boolean(flag) != online)
            return addr + "'s object " + quoted(s, object);
        if (payload(availability) != (online ? "online" : "offline"))
            return addr + "'s availability " + quoted(s, availability);
        return "";
    };
    for (const std::string &a : live)
        if (std::string w = device(a, running); !w.empty())
            return w;
    for (const std::string &a : dead)
        if (std::string w = device(a, false); !w.empty())
            return w;
    return "";
}

// ---- The table of cases ----------------------------------------------------

enum class Fault { kKill, kStop, kCleanStop };
enum class Target { kNode, kBridge };

struct Case {
    std::string name;
    std::string setup;
    Fault fault;
    Target target;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// How long a reader may find a site wrong once a fault is over (or, for a
// node, since it began), by setup: what the broker takes to notice and
// elect (NATS's JetStream leaders, RabbitMQ's tick of 10 s), the bridge's
// keep-alive of 5 s, its will's delay of 10 s where MQTT 5 has one, and a
// margin for a loaded machine.
double bound_for(const std::string &setup)
{
    if (setup == "mosquitto")
        return 30;
    return 60;
}
// How long a bridge's outage may go untold: three heartbeats missed, and
// the same margin.
constexpr double kStaleBound = kStaleAfter + 15;

std::vector<Case> matrix()
{
    std::vector<Case> out;
    for (const char *setup : {"nats", "mosquitto", "rabbitmq"})
        for (auto [fault, f] : {std::pair{Fault::kKill, "kill"}, std::pair{Fault::kStop, "stop"},
                                std::pair{Fault::kCleanStop, "cleanstop"}})
            for (auto [target, t] :
                 {std::pair{Target::kNode, "node"}, std::pair{Target::kBridge, "bridge"}})
                out.push_back({std::string(setup) + "_" + f + "_" + t, setup, fault, target});
    return out;
}

class Matrix : public BusTestWithParam<Case> {
protected:
    void SetUp() override
    {
        BusTestWithParam<Case>::SetUp();
        if (IsSkipped())
            return;
        brokers_ = make_brokers(GetParam().setup);
        if (!brokers_->running())
            GTEST_SKIP() << "no " << GetParam().setup << " brokers: " << brokers_->reason();
        reader_ = brokers_->size() - 1;
        // Written once, before any bridge reads it, and the bridges' own.
        key_ = scratch_.file("federation.key",
                             "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
        chmod(key_.c_str(), 0600);
        if (!brokers_->retained_by_wildcard()) {
            follow_m_ = std::make_unique<Client>(brokers_->port(reader_),
                                                 std::vector<std::string>{"zorv/m/#"});
            follow_n_ = std::make_unique<Client>(brokers_->port(reader_),
                                                 std::vector<std::string>{"zorv/n/#"});
        }
    }

    // Where the broker keeps nothing that a restart can read back, the
    // bridge keeps its table in a state file, as docs/bridge.md says.
    std::unique_ptr<Child> bridge(const char *site, const char *group, const char *as, int first)
    {
        std::vector<std::string> argv = {ZORV_TOOL,     "bridge",
                                         "--broker",    brokers_->list_from(first),
                                         "--site",      site,
                                         "--group",     group,
                                         "--port",      kBusPort,
                                         "--as",        as,
                                         "--keepalive", std::to_string(kKeepalive),
                                         "--federate",  "--federation-key-file",
                                         key_};
        if (!brokers_->retained_by_wildcard()) {
            argv.push_back("--state-file");
            argv.push_back(scratch_.path() + "/" + site + ".state");
        }
        return std::make_unique<Child>(argv);
    }

    std::unique_ptr<Child> device(const char *addr, const char *group)
    {
        std::string path = scratch_.file(std::string(addr) + ".json",
                                         device_config(addr, "sensor.temp", kAlivePeriod, "Acme"));
        return std::make_unique<Child>(std::vector<std::string>{
            ZORV_TOOL, "device", "--config", path, "--group", group, "--port", kBusPort});
    }

    // What a reader of site finds now.
    Snapshot read(const std::string &site, const std::vector<std::string> &devices)
    {
        if (follow_m_)
            return last_of_each((site == "m" ? follow_m_ : follow_n_)->messages());
        std::vector<std::string> awaited = {topic(site, "bridge/status"),
                                            topic(site, "bridge/heartbeat")};
        for (const std::string &d : devices) {
            awaited.push_back(topic(site, "device/" + d));
            awaited.push_back(topic(site, "device/" + d + "/availability"));
        }
        return newcomer(brokers_->port(reader_), site, awaited);
    }

    // Seconds until a reader finds site m right for bridge, at most bound
    // (-1 past it, *last saying what was still wrong).
    double until_right(Bridge bridge, double bound, std::string *last)
    {
        auto start = std::chrono::steady_clock::now();
        bool right = eventually(
            [&] {
                *last = wrong(read("m", {kLive, kDead}), "m", bridge, {kLive}, {kDead});
                return last->empty();
            },
            bound);
        return right ? seconds_since(start) : -1;
    }

    std::string site_n_wrong()
    {
        return wrong(read("n", {kPeer}), "n", Bridge::kRunning, {kPeer}, {});
    }

    // What the nodes logged, for a case that failed.
    std::string logs() const
    {
        std::string out;
        for (int i = 0; i < brokers_->size(); ++i)
            out += "--- node " + std::to_string(i) + ":\n" + brokers_->log(i);
        return out;
    }

    // Seconds until site n's bus carries an alive notification of the live
    // device of site m, federated, at most bound (-1 past it).
    double until_federated(Listener &bus, double bound)
    {
        auto start = std::chrono::steady_clock::now();
        std::size_t before = bus.count("notify", "alive", kLive);
        bool got = eventually(
            [&] {
                bus.drain(0.05);
                return bus.count("notify", "alive", kLive) > before;
            },
            bound);
        return got ? seconds_since(start) : -1;
    }

    Scratch scratch_;
    std::string key_;
    std::unique_ptr<Brokers> brokers_;
    int reader_ = 0;
    std::unique_ptr<Client> follow_m_;
    std::unique_ptr<Client> follow_n_;
};

TEST_P(Matrix, AReaderFindsEverySiteRightAfterTheFault)
{
    const Case &c = GetParam();
    const double bound = bound_for(c.setup);
    auto m = bridge("m", kGroupM, kBridgeM, 0);
    auto n = bridge("n", kGroupN, kBridgeN, 1);
    auto live = device(kLive, kGroupM);
    auto dead = device(kDead, kGroupM);
    auto peer = device(kPeer, kGroupN);
    Listener bus_n(kGroupN, kBusPort);
    std::string why;
    // Both devices of site m online, site n right, and m's messages on n's
    // bus: the start.
    ASSERT_TRUE(eventually(
        [&] {
            return wrong(read("m", {kLive, kDead}), "m", Bridge::kRunning, {kLive, kDead}, {})
                .empty();
        },
        bound))
        << m->err();
    ASSERT_TRUE(eventually(
        [&] {
            why = site_n_wrong();
            return why.empty();
        },
        bound))
        << why << "\n"
        << n->err();
    ASSERT_GE(until_federated(bus_n, bound), 0) << m->err() << n->err();

    kill(dead->pid(), SIGKILL);
    auto began = std::chrono::steady_clock::now();
    double stale = -1; // a bridge's outage told, since it began
    double right = -1; // right again, since the fault was over
    double federated = -1;
    std::string steps;
    if (c.target == Target::kBridge) {
        if (c.fault == Fault::kCleanStop) {
            EXPECT_EQ(m->stop(), 0) << m->err();
            stale = until_right(Bridge::kStoppedCleanly, kStaleBound, &why);
            EXPECT_GE(stale, 0) << "after the clean stop: " << why;
        } else {
            kill(m->pid(), c.fault == Fault::kKill ? SIGKILL : SIGSTOP);
            stale = until_right(Bridge::kGone, kStaleBound, &why);
            EXPECT_GE(stale, 0) << "during the outage: " << why;
            // A hung bridge is held until its broker has timed it out and
            // published its will (a keep-alive and a half, and the will's
            // delay with MQTT 5), so that its waking meets a session lost.
            if (c.fault == Fault::kStop)
                eventually([&] { return read("m", {})[topic("m", "bridge/status")] == "offline"; },
                           kKeepalive * 1.5 + 10 + 10);
        }
        // Brought back: started again as its service would be, or woken.
        if (c.fault == Fault::kStop)
            kill(m->pid(), SIGCONT);
        else
            m = bridge("m", kGroupM, kBridgeM, 0);
        right = until_right(Bridge::kRunning, bound, &why);
        EXPECT_GE(right, 0) << "after the bridge came back: " << why << "\n" << m->err();
    } else {
        switch (c.fault) {
        case Fault::kKill:
            brokers_->kill_hard(0);
            break;
        case Fault::kStop:
            brokers_->pause(0);
            break;
        case Fault::kCleanStop:
            brokers_->stop_clean(0);
            break;
        }
        right = until_right(Bridge::kRunning, bound, &why);
        EXPECT_GE(right, 0) << "with node 0 down: " << why << "\n" << m->err();
        if (c.fault == Fault::kStop) {
            // The node wakes, its sessions and wills timed out meanwhile:
            // once it takes publishes again, the site must be right again
            // within the bound (and stay so).
            brokers_->resume(0);
            auto woke = std::chrono::steady_clock::now();
            eventually(
                [&] { return publish_acknowledged(brokers_->port(0), "zorv/awake", "1", 2.0); },
                bound);
            double again = until_right(Bridge::kRunning, bound, &why);
            EXPECT_GE(again, 0) << "after node 0 woke: " << why << "\n" << m->err();
            steps = ", right " + one_decimal(seconds_since(woke)) + " s after the node woke";
        }
    }
    federated = until_federated(bus_n, bound);
    EXPECT_GE(federated, 0) << "site m's messages never reached site n's bus again";
    // The site whose own node lived: right at the end of the case, or
    // within the bound after it, and what a reader found wrong first.
    std::string site_n = site_n_wrong();
    if (!site_n.empty()) {
        EXPECT_TRUE(eventually(
            [&] {
                why = site_n_wrong();
                return why.empty();
            },
            bound))
            << why << "\n"
            << n->err() << logs();
        site_n = "wrong (" + site_n + ") until " + one_decimal(seconds_since(began)) +
                 " s after the fault began";
    } else
        site_n = "right";
    zorv::Json sm = stop_bridge_of(*m);
    zorv::Json sn = stop_bridge_of(*n);
    std::printf("matrix %s: outage told %.1f s, right %.1f s (bound %.0f s)%s, site m's "
                "messages on site n's bus %.1f s, site n %s; sessions made: "
                "site m %lld, site n %lld; %.1f s in all\n",
                c.name.c_str(), stale, right, bound, steps.c_str(), federated, site_n.c_str(),
                static_cast<long long>(counter(sm, "connects")),
                static_cast<long long>(counter(sn, "connects")), seconds_since(began));
}

INSTANTIATE_TEST_SUITE_P(Brokers, Matrix, testing::ValuesIn(matrix()), case_name);

} // namespace
