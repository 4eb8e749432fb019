// SPDX-License-Identifier: MIT
// The counters of zorv monitor and zorv watch: --metrics scraped after
// traffic that the test sends (signed, unsigned and refused datagrams),
// --stats at the end, the series that mean what the bridge's mean named and
// described as the bridge's are, and bad --metrics arguments.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "mqtt_support.hpp"
#include "private_bus.hpp"
#include "zorv.h"

#ifndef ZORV_TOOL
#error "ZORV_TOOL must name the zorv binary"
#endif

using namespace zorv_test;

namespace {

// Each test here names this one group and port, so all members of a test hear one another. The
// expected totals must allow for that: what a tool itself sends to the bus counts as a datagram
// too.
constexpr const char *kGroup = "239.255.33.7";
constexpr const char *kBusPort = "7437";
constexpr const char *kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Well formed, 64 hex digits like kKeyHex, but different from it. A datagram signed with it
// therefore fails at the signature and not at the reading of the key file.
constexpr const char *kOtherKeyHex =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr const char *kDeviceA = "0000e000-0000-4000-8000-00000000000a";
constexpr const char *kDeviceB = "0000e000-0000-4000-8000-00000000000b";
// Used only as the address that a signed datagram claims towards a watch without a key, so it must
// differ from both devices to be counted apart from them.
constexpr const char *kForger = "0000e000-0000-4000-8000-00000000000f";

// A key file of 0600 in a directory of its own, removed with it.
class KeyFiles {
public:
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    KeyFiles()
    {
        char dir[] = "/tmp/zorv-metrics-XXXXXX";
        dir_ = mkdtemp(dir);
    }
    // The files go first because rmdir removes only an empty directory. A test declares its
    // KeyFiles before its children, so the paths stay valid until those have been destroyed.
    ~KeyFiles()
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // A copy would unlink the same files and remove the same directory a second time, while the
    // first object still hands out their paths.
    KeyFiles(const KeyFiles &) = delete;
    KeyFiles &operator=(const KeyFiles &) = delete;
    std::string file(const char *name, const char *hex)
    {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // key is complete before the path is returned to a child that reads it.
        std::ofstream(path) << hex << "\n";
        chmod(path.c_str(), 0600);
        files_.push_back(path);
        return path;
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// An unsigned notification of the test's own making.
std::string raw_notify(const std::string &source, const std::string &action,
                       const std::string &body)
{
    // The text is joined without any escaping, so source and action must not contain quotes or
    // backslashes, and body must itself be valid JSON, such as {"timeout":600}. The timestamp is
    // the current time, so the message is not old when it arrives.
    return R"({"header":{"version":"0.4","source":")" + source +
           R"(","targets":[],"devType":"test.raw","msgType":"notify","action":")" + action +
           R"(","cipher":"none","signature":"","timestamp":)" + std::to_string(std::time(nullptr)) +
           R"(},"body":)" + body + "}";
}

// One message sent by `zorv send` (extra: its key and cipher options).
void tool_send(const std::string &action, const std::vector<std::string> &extra)
{
    // The options common to all sends come first and extra is appended last, so a call with an
    // empty extra sends without a key.
    std::vector<std::string> argv = {ZORV_TOOL, "send",   "-q",     "--group",  kGroup, "--port",
                                     kBusPort,  "--type", "notify", "--action", action};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c(argv);
    // A failed ASSERT returns from this helper only. The calling test goes on, and its own counts
    // then fail as well.
    ASSERT_EQ(c.wait(10), 0) << action << ": " << c.err();
}

// The value of a series in a scrape ("name{labels}" as the text writes
// it), -1 when the text has no such line.
long sample_of(const std::string &text, const std::string &series)
{
    // The newline put before the text lets a series on the very first line match too, and the one
    // in the pattern keeps a name from matching inside a longer one or in a HELP line. The space
    // after it demands the whole label set.
    std::size_t at = ("\n" + text).find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    // The added newline shifts positions by one, so at is already the index of the series in text
    // itself. For the text "a 5" and the series "a", at is 0 and the number starts at 0 + 1 + 1 =
    // 2.
    return std::strtol(text.c_str() + at + series.size() + 1, nullptr, 10);
}

// The HELP and TYPE lines of a family, its name without prefix.
std::string described(const std::string &text, const std::string &prefix, const std::string &name)
{
    // The prefix is cut away with the start of each line, so the results for zorv_bridge_ and
    // zorv_watch_ can be compared directly. Both lines must be there: if either is missing the
    // result is empty, and a caller has to rule that out before it compares two results.
    std::string out;
    for (const char *kind : {"# HELP ", "# TYPE "}) {
        std::string start = kind + prefix + name + " ";
        std::size_t at = text.find(start);
        if (at == std::string::npos)
            return "";
        out += text.substr(at + start.size(), text.find('\n', at) - at - start.size()) + "\n";
    }
    return out;
}

// Whether promtool, when installed, finds nothing wrong with a scrape: its
// lint of the text format's rules and of Prometheus's naming conventions.
bool promtool_passes(const std::string &text, std::string *problems)
{
    // Without promtool the check passes, so that the tests do not depend on its being installed.
    if (access("/usr/bin/promtool", X_OK) != 0)
        return true;
    char path[] = "/tmp/zorv-scrape-XXXXXX";
    int fd = mkstemp(path);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // popen gives only the command's stdout, so stderr is joined to it; otherwise the complaints
    // would be missing from problems.
    std::string cmd = std::string("/usr/bin/promtool check metrics <") + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
        *problems += buf;
    // pclose waits for promtool and returns its status, so the file may be unlinked only after it.
    // If popen failed, -1 makes the check fail.
    int status = p != nullptr ? pclose(p) : -1;
    unlink(path);
    return written && status == 0;
}

// Reads n datagrams as a plain member of the bus: their bytes in all.
std::size_t bytes_of(int fd, std::size_t n)
{
    // The socket must have joined before the first of the n datagrams was sent, and n must match
    // what was sent: with fewer, the total falls short of what the tool counted.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i)
        bytes += raw_receive(fd).size();
    return bytes;
}

// The name includes its labels exactly as the scrape writes them, since sample_of compares text
// and does not parse labels.
struct Series {
    std::string name;
    long value;
};

void expect_series(const std::string &text, const std::vector<Series> &series)
{
    // A series that is absent reads as -1, so an expected 0 also proves that the series is written
    // out. EXPECT rather than ASSERT reports all the wrong series in one run.
    for (const Series &s : series)
        EXPECT_EQ(sample_of(text, s.name), s.value) << s.name << " in\n" << text;
}

// The expected labels and lines take their words from the library, so a reworded reason does not
// have to be changed here too.
std::string refusal(int code) { return Zorv_refusal_text(code); }

TEST(ToolMetrics, MonitorCountsWhatItReadAndSaysItAtTheEnd)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    KeyFiles keys;
    std::string key = keys.file("bus.key", kKeyHex);
    std::string other = keys.file("other.key", kOtherKeyHex);
    int port = free_loopback_port();
    // Joined before the monitor starts and before anything is sent, so it hears the same five
    // datagrams and gives an independent byte total.
    int witness = raw_member(kGroup, kBusPort);
    Child m({ZORV_TOOL, "monitor", "--group", kGroup, "--port", kBusPort, "--key-file", key,
             "--accept", "none,hmac-sha256", "--metrics", std::to_string(port), "--stats"});
    // The server listens once the bus is joined.
    ASSERT_TRUE(eventually([&] { return !http_get(port, "/metrics").empty(); }, 10)) << m.err();

    // Two signed with the right key and one unsigned make three accepted; one with the other key
    // and one that is not JSON make two refused. Shown is 5 because refused datagrams are shown as
    // well.
    tool_send("signed", {"--key-file", key});
    tool_send("signed", {"--key-file", key});
    tool_send("unsigned", {});
    tool_send("wrong-key", {"--key-file", other});
    Zorv_businfo_t raw = join_or_fail(kGroup, kBusPort);
    raw_send(raw, "not json");
    close(raw.sfd);
    std::size_t bytes = bytes_of(witness, 5);
    close(witness);

    std::string text;
    // The monitor reads at its own pace, so the scrape is repeated until all five are counted. The
    // other series are then checked in that same text and not in a later one.
    ASSERT_TRUE(eventually(
        [&] {
            text = http_get(port, "/metrics");
            return sample_of(text, "zorv_monitor_bus_datagrams_total") == 5;
        },
        10))
        << text;
    expect_series(
        text,
        {
            {"zorv_monitor_bus_bytes_total", static_cast<long>(bytes)},
            {"zorv_monitor_bus_accepted_total{cipher=\"hmac-sha256\"}", 2},
            {"zorv_monitor_bus_accepted_total{cipher=\"none\"}", 1},
            {"zorv_monitor_bus_refused_total{reason=\"" + refusal(Zorv_REFUSED_SIGNATURE) + "\"}",
             1},
            {"zorv_monitor_bus_refused_total{reason=\"" + refusal(Zorv_REFUSED_JSON) + "\"}", 1},
            {"zorv_monitor_shown_total", 5},
            {"zorv_monitor_unsigned_devices_left_out", 0},
        });
    EXPECT_NE(text.find("# TYPE zorv_monitor_bus_datagrams_total counter\n"), std::string::npos);
    std::string problems;
    EXPECT_TRUE(promtool_passes(text, &problems)) << problems << text;

    // The stats lines are written at the end, so stderr is read only after the monitor has exited.
    ASSERT_EQ(m.stop(), 0) << m.err();
    std::string err = m.err();
    for (const std::string &line :
         {"zorv monitor: stats: 5 datagrams, " + std::to_string(bytes) + " bytes\n",
          std::string("zorv monitor: stats: accepted 3 (hmac-sha256 2, none 1)\n"),
          "zorv monitor: stats: refused 2 (" + refusal(Zorv_REFUSED_SIGNATURE) + " 1, " +
              refusal(Zorv_REFUSED_JSON) + " 1)\n",
          std::string("zorv monitor: stats: shown 5, unsigned devices left out 0\n")})
        EXPECT_NE(err.find(line), std::string::npos) << line << "in\n" << err;
}

TEST(ToolMetrics, MonitorSaysItsCountersWhenItsCountIsReached)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    int port = free_loopback_port();
    // Here --metrics gets an address with its port, where the other tests give a bare port. With
    // --count 2 the monitor ends by itself, so the test waits for it instead of stopping it.
    Child m({ZORV_TOOL, "monitor", "--group", kGroup, "--port", kBusPort, "--count", "2",
             "--metrics", "127.0.0.1:" + std::to_string(port), "--stats"});
    // Sending before the monitor has joined would lose datagrams, and the count of two would never
    // be reached.
    ASSERT_TRUE(eventually([&] { return !http_get(port, "/metrics").empty(); }, 10)) << m.err();
    Zorv_businfo_t raw = join_or_fail(kGroup, kBusPort);
    raw_send(raw, raw_notify(kDeviceA, "one", "{}"));
    raw_send(raw, raw_notify(kDeviceA, "two", "{}"));
    close(raw.sfd);
    ASSERT_EQ(m.wait(10), 0) << m.err();
    EXPECT_NE(m.err().find("zorv monitor: stats: accepted 2 (none 2)\n"), std::string::npos)
        << m.err();
    // Without --stats the end says nothing on stderr.
    Child quiet(
        {ZORV_TOOL, "monitor", "-q", "--group", kGroup, "--port", kBusPort, "--for", "0.2"});
    ASSERT_EQ(quiet.wait(10), 0) << quiet.err();
    EXPECT_EQ(quiet.err(), "");
}

TEST(ToolMetrics, WatchCountsTheDevicesOnlineAndOffline)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    KeyFiles keys;
    std::string key = keys.file("bus.key", kKeyHex);
    int port = free_loopback_port();
    // Joined before the watch starts, because the watch's opening question is one of the six
    // datagrams whose bytes are summed below.
    int witness = raw_member(kGroup, kBusPort);
    Child w({ZORV_TOOL, "watch", "--group", kGroup, "--port", kBusPort, "--metrics",
             std::to_string(port), "--stats"});
    ASSERT_TRUE(eventually([&] { return !http_get(port, "/metrics").empty(); }, 10)) << w.err();

    // A stays, B says goodbye, a signed datagram that this watch cannot
    // verify claims a third address, and one is not JSON; with the watch's
    // own question at its start, six datagrams.
    Zorv_businfo_t raw = join_or_fail(kGroup, kBusPort);
    // The timeout of 600 seconds is far longer than the test, so A cannot expire meanwhile. B has
    // to be alive first, so that its timeout of 0 turns a known device offline.
    raw_send(raw, raw_notify(kDeviceA, "alive", R"({"timeout":600})"));
    raw_send(raw, raw_notify(kDeviceB, "alive", R"({"timeout":600})"));
    raw_send(raw, raw_notify(kDeviceB, "alive", R"({"timeout":0})"));
    raw_send(raw, "not json");
    close(raw.sfd);
    tool_send("signed", {"--key-file", key, "--as", kForger});
    std::size_t bytes = bytes_of(witness, 6);
    close(witness);

    std::string text;
    ASSERT_TRUE(eventually(
        [&] {
            text = http_get(port, "/metrics");
            return sample_of(text, "zorv_watch_bus_datagrams_total") == 6;
        },
        10))
        << text << w.err();
    // Accepted is 4: the watch's own question and the three notifications. Those three come from
    // two devices, hence one online and one offline. The signed datagram is refused for want of a
    // key, and its claimed address counts only as unverified.
    expect_series(
        text,
        {
            {"zorv_watch_bus_bytes_total", static_cast<long>(bytes)},
            {"zorv_watch_bus_accepted_total{cipher=\"none\"}", 4},
            {"zorv_watch_bus_refused_total{reason=\"" + refusal(Zorv_REFUSED_NO_KEY) + "\"}", 1},
            {"zorv_watch_bus_refused_total{reason=\"" + refusal(Zorv_REFUSED_JSON) + "\"}", 1},
            {"zorv_watch_devices{state=\"online\"}", 1},
            {"zorv_watch_devices{state=\"offline\"}", 1},
            {"zorv_watch_unverified_sources", 1},
            {"zorv_watch_unsigned_devices_left_out", 0},
        });
    std::string problems;
    EXPECT_TRUE(promtool_passes(text, &problems)) << problems << text;

    ASSERT_EQ(w.stop(), 0) << w.err();
    std::string err = w.err();
    for (const std::string &line :
         {"zorv watch: stats: 6 datagrams, " + std::to_string(bytes) + " bytes\n",
          std::string("zorv watch: stats: accepted 4 (none 4)\n"),
          // The reasons in the order of their texts.
          "zorv watch: stats: refused 2 (" + refusal(Zorv_REFUSED_NO_KEY) + " 1, " +
              refusal(Zorv_REFUSED_JSON) + " 1)\n",
          std::string("zorv watch: stats: devices 1 online, 1 offline, 1 unverified; unsigned "
                      "devices left out 0\n")})
        EXPECT_NE(err.find(line), std::string::npos) << line << "in\n" << err;
}

// What means the same as a series of the bridge is named after it and
// described by the same lines.
TEST(ToolMetrics, SeriesThatMeanWhatTheBridgesMeanAreDescribedAlike)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    int bridge_port = free_loopback_port();
    // No broker listens there: the bridge serves its counters all the same.
    Child b({ZORV_TOOL, "bridge", "-q", "--broker",
             "127.0.0.1:" + std::to_string(free_loopback_port()), "--site", "m", "--group", kGroup,
             "--port", kBusPort, "--metrics", std::to_string(bridge_port)});
    int monitor_port = free_loopback_port();
    Child m({ZORV_TOOL, "monitor", "--group", kGroup, "--port", kBusPort, "--metrics",
             std::to_string(monitor_port)});
    int watch_port = free_loopback_port();
    Child w({ZORV_TOOL, "watch", "--group", kGroup, "--port", kBusPort, "--metrics",
             std::to_string(watch_port)});
    std::string bridge;
    std::string monitor;
    std::string watch;
    // All three scrapes are repeated until none is empty, so the comparison does not depend on
    // which tool starts first.
    ASSERT_TRUE(eventually(
        [&] {
            bridge = http_get(bridge_port, "/metrics");
            monitor = http_get(monitor_port, "/metrics");
            watch = http_get(watch_port, "/metrics");
            return !bridge.empty() && !monitor.empty() && !watch.empty();
        },
        10))
        << b.err() << m.err() << w.err();
    for (const char *name : {"bus_datagrams_total", "bus_refused_total"}) {
        std::string lines = described(bridge, "zorv_bridge_", name);
        // described gives an empty string for a missing family, so without this check a name
        // absent from all three would compare as equal.
        ASSERT_NE(lines, "") << name << " in\n" << bridge;
        EXPECT_EQ(described(monitor, "zorv_monitor_", name), lines) << name;
        EXPECT_EQ(described(watch, "zorv_watch_", name), lines) << name;
    }
    // Compared for the watch alone; the monitor is not asked for a devices family.
    std::string devices = described(bridge, "zorv_bridge_", "devices");
    ASSERT_NE(devices, "") << bridge;
    EXPECT_EQ(described(watch, "zorv_watch_", "devices"), devices);
    b.stop();
}

TEST(ToolMetrics, BadMetricsArgumentsAreOneLineAndStatusTwo)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // Ports outside 1 to 65535, a host name instead of a numeric address, an incomplete address
    // with a port that is no number, a bracket without its colon, nothing at all, an empty
    // address, and an IPv6 address without brackets, where the port cannot be told from the
    // address.
    const char *bad[] = {"0",         "70000", "localhost:9000", "1.2.3:x",
                         "[::1]9000", "",      ":9000",          "::1:9000"};
    for (const char *command : {"monitor", "watch"})
        for (const char *text : bad) {
            Child c({ZORV_TOOL, command, "--group", kGroup, "--port", kBusPort, "--metrics", text});
            EXPECT_EQ(c.wait(10), 2) << command << " " << text << ": " << c.err();
            std::string err = c.err();
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(err.rfind(std::string("zorv ") + command + ": --metrics", 0), 0u)
                << command << " \"" << text << "\": " << err;
            // The first newline is the last character, so there is exactly one line. An empty
            // stderr would pass too, as npos equals 0 - 1 in size_t; the prefix check above
            // excludes that.
            EXPECT_EQ(err.find('\n'), err.size() - 1) << command << " \"" << text << "\": " << err;
        }
}

TEST(ToolMetrics, APortTakenIsARunTimeError)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    int taken = 0;
    // This socket stays open until both commands have run, which keeps the port taken. The
    // argument itself is valid, so the status is 1 and not the 2 of a bad argument.
    int fd = listen_loopback(&taken);
    ASSERT_GE(fd, 0);
    std::string port = std::to_string(taken);
    for (const char *command : {"monitor", "watch"}) {
        Child c(
            {ZORV_TOOL, command, "-q", "--group", kGroup, "--port", kBusPort, "--metrics", port});
        EXPECT_EQ(c.wait(10), 1) << command << ": " << c.err();
        EXPECT_NE(c.err().find("--metrics: cannot listen on 127.0.0.1 port " + port),
                  std::string::npos)
            << command << ": " << c.err();
    }
    close(fd);
}

} // namespace
