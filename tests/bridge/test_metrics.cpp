// SPDX-License-Identifier: MIT
// The bridge's --metrics: its counters in the Prometheus text format,
// scraped by a real Prometheus server on the private bus's loopback.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

constexpr const char *kGroup = "239.255.33.1";
constexpr const char *kBusPort = "7433";
constexpr const char *kBridge = "0000b000-0000-4000-8000-0000000000bb";

// A Prometheus server of its own, scraping one target every second.
class Prometheus {
public:
    Prometheus(const Scratch &scratch, int target)
    {
        const char *binary = "/usr/bin/prometheus";
        if (access(binary, X_OK) != 0)
            return;
        port_ = free_loopback_port();
        std::string conf = scratch.file("prometheus.yml",
                                        "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                                        "  - job_name: zorv\n    static_configs:\n      - targets: "
                                        "['127.0.0.1:" +
                                            std::to_string(target) + "']\n");
        server_ = std::make_unique<Child>(std::vector<std::string>{
            binary, "--config.file=" + conf, "--storage.tsdb.path=" + scratch.path() + "/tsdb",
            "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    }
    bool running() const { return server_ != nullptr; }
    // The value of a query's first series, "" while there is none.
    std::string value(const std::string &query) const
    {
        std::string q;
        for (char ch : query) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
            q += std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' ? std::string(1, ch)
                                                                                : hex;
        }
        zorv::Json o = parse(http_get(port_, "/api/v1/query?query=" + q));
        json_object *result = get(get(o.get(), "data"), "result");
        if (result == nullptr || json_object_array_length(result) == 0)
            return "";
        json_object *v = get(json_object_array_get_idx(result, 0), "value");
        return json_object_get_string(json_object_array_get_idx(v, 1));
    }

private:
    int port_ = 0;
    std::unique_ptr<Child> server_;
};

TEST(BridgeMetrics, PrometheusScrapesTheCounters)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Broker broker;
    if (!broker.running())
        GTEST_SKIP() << "no broker: " << broker.reason();
    Scratch scratch;
    int port = free_loopback_port();
    Prometheus prometheus(scratch, port);
    if (!prometheus.running())
        GTEST_SKIP() << "no prometheus (make deps installs it)";
    Child b({ZORV_TOOL, "bridge", "--broker", broker.address(), "--site", "m", "--group", kGroup,
             "--port", kBusPort, "--as", kBridge, "--metrics",
             "127.0.0.1:" + std::to_string(port)});
    // Two devices announce themselves; one says goodbye; a datagram that
    // is not JSON is refused.
    Client c(broker.port(), {"zorv/m/device/+/availability"});
    ASSERT_TRUE(eventually([&] { return !http_get(port, "/metrics").empty(); }, 10)) << b.err();
    Zorv_businfo_t raw = join_or_fail(kGroup, kBusPort);
    raw_send(raw, raw_alive("0000e000-0000-4000-8000-000000000001", 600));
    raw_send(raw, raw_alive("0000e000-0000-4000-8000-000000000002", 600));
    raw_send(raw, raw_alive("0000e000-0000-4000-8000-000000000002", 0));
    raw_send(raw, "not json");
    close(raw.sfd);
    ASSERT_TRUE(c.wait_for([](const Received_mqtt &r) { return r.payload == "offline"; }, 10));

    // The text format as the bridge serves it, and what Prometheus made of it.
    std::string text = http_get(port, "/metrics");
    EXPECT_NE(text.find("# TYPE zorv_bridge_bus_datagrams_total counter\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("zorv_bridge_devices{site=\"m\",state=\"online\"} 1\n"), std::string::npos)
        << text;
    EXPECT_NE(http_get(port, "/elsewhere").find("only /metrics"), std::string::npos);
    struct Series {
        const char *query;
        const char *value;
    };
    const Series series[] = {
        {"zorv_bridge_devices{state=\"online\"}", "1"},
        {"zorv_bridge_devices{state=\"offline\"}", "1"},
        {"zorv_bridge_connected", "1"},
        {"sum(zorv_bridge_connects_total)", "1"},
        {"sum(zorv_bridge_bus_refused_total)", "1"},
        {"zorv_bridge_queue_dropped_total", "0"},
        {"up{job=\"zorv\"}", "1"},
    };
    for (const Series &s : series)
        EXPECT_TRUE(eventually([&] { return prometheus.value(s.query) == s.value; }, 20))
            << s.query << " is \"" << prometheus.value(s.query) << "\", not " << s.value;
    // Published: the four datagrams, less the refused one, as messages.
    EXPECT_TRUE(eventually(
        [&] {
            return std::strtol(prometheus.value("zorv_bridge_published_total").c_str(), nullptr,
                               10) >= 3;
        },
        20));
    stop_bridge_of(b);
}

// A counter or gauge of the bridge's scrape, -1 while it does not answer.
long sample_of(int port, const std::string &series)
{
    std::string text = http_get(port, "/metrics", 2);
    std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + at + series.size() + 2, nullptr, 10);
}

TEST(BridgeMetrics, AHungBrokerIsTriedAgainWithoutHoldingTheBridge)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Broker broker;
    if (!broker.running())
        GTEST_SKIP() << "no broker: " << broker.reason();
    int port = free_loopback_port();
    Child b({ZORV_TOOL, "bridge", "--broker", broker.address(), "--site", "m", "--group", kGroup,
             "--port", kBusPort, "--as", kBridge, "--keepalive", "5", "--metrics",
             std::to_string(port)});
    ASSERT_TRUE(
        eventually([&] { return sample_of(port, "zorv_bridge_connected{site=\"m\"}") == 1; }, 10))
        << b.err();
    // Hung: each attempt is given up after the keep-alive, and the loop
    // goes on serving (a connect() that waited for the system's SYN
    // retries held it for minutes at the third attempt).
    broker.pause();
    EXPECT_TRUE(eventually(
        [&] { return sample_of(port, "zorv_bridge_connect_attempts_total{site=\"m\"}") >= 4; }, 45))
        << b.err();
    // One silent broker, however each attempt noticed it (the session's
    // keep-alive, a CONNECT that no CONNACK answered): one line, in the one
    // wording.
    std::vector<std::string> told;
    std::istringstream lines(b.err());
    for (std::string line; std::getline(lines, line);)
        if (line.find("broker connection lost") != std::string::npos)
            told.push_back(line);
    ASSERT_EQ(told.size(), 1u) << b.err();
    EXPECT_NE(told[0].find(": no answer for 5 s; "), std::string::npos) << told[0];
    broker.resume();
    EXPECT_TRUE(
        eventually([&] { return sample_of(port, "zorv_bridge_connected{site=\"m\"}") == 1; }, 20))
        << b.err();
    zorv::Json s = stop_bridge_of(b);
    EXPECT_GE(counter(s, "connects"), 2);
}

TEST(BridgeMetrics, BadAddressesAreRefusedAtStart)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    for (const char *bad : {"0", "70000", "localhost:9000", "1.2.3:x", "[::1]9000"}) {
        Child c({ZORV_TOOL, "bridge", "--group", kGroup, "--port", kBusPort, "--metrics", bad});
        EXPECT_EQ(c.wait(10), 2) << bad << ": " << c.err();
        EXPECT_NE(c.err().find("--metrics"), std::string::npos) << bad << ": " << c.err();
    }
}

} // namespace
