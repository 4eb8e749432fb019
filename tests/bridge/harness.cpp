// SPDX-License-Identifier: MIT
// harness.cpp - scratch files and the bus listener of the bridge tests.
#include "harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

#include <ctime>

#include "private_bus.hpp"

namespace zorv_test {

// A missing key and a value of another type both give "", so a number under key is not turned into
// text.
std::string member_string(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return {};
    return json_object_get_string(v);
}

// The parsed handle is moved out of the optional. Callers test the result as a boolean, so text
// that does not parse needs no separate error path.
zorv::Json parse(const std::string &text)
{
    auto j = zorv::Json::parse(text);
    return j ? std::move(*j) : zorv::Json();
}

// Nothing is escaped here, so the arguments must already be fit for a JSON string. A non-empty
// extra has to begin with its own comma, as in ,"sendCipher":"none".
std::string device_config(const std::string &addr, const std::string &type, int alive,
                          const std::string &vendor, const std::string &extra)
{
    // The product id takes the address from index 34 on: a 36-character address ending in 0001
    // gives P-01. An address shorter than 34 characters makes substr throw.
    return "{\"addr\":\"" + addr + "\",\"devType\":\"" + type +
           "\",\"alivePeriod\":" + std::to_string(alive) + ",\"vendorId\":\"" + vendor +
           "\",\"productId\":\"P-" + addr.substr(34) + "\",\"version\":\"1.0\"" + extra + "}";
}

// The pointer is borrowed from o and lives only as long as o does. A null o gives nullptr again,
// so calls can be nested without a check at each level.
json_object *get(json_object *o, const char *key)
{
    json_object *v = nullptr;
    json_object_object_get_ex(o, key, &v);
    return v;
}

int64_t counter(const zorv::Json &summary, const char *key)
{
    // An absent counter reads as 0, so a misspelt key cannot be told from a counter that stayed at
    // zero.
    return json_object_get_int64(get(summary.get(), key));
}

zorv::Json stop_bridge_of(Child &b)
{
    EXPECT_EQ(b.stop(), 0) << b.err();
    std::string out = b.out();
    // The search runs from the end, so that the last summary is taken whatever was printed before
    // it.
    std::size_t at = out.rfind("{\"summary\":");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no summary in: " << out;
        return {};
    }
    zorv::Json all = parse(out.substr(at));
    // get() only borrows from all, which is destroyed on return, so the handle given back must
    // hold a reference of its own.
    return zorv::Json::share(get(all.get(), "summary"));
}

bool announced(Listener &bus, std::initializer_list<const char *> addrs)
{
    return eventually(
        [&] {
            // The listener keeps what it read, so the addresses may turn up in different rounds,
            // or in a drain made before this call.
            bus.drain(0.05);
            for (const char *a : addrs)
                if (bus.count("notify", "alive", a) == 0)
                    return false;
            return true;
        },
        10);
}

std::string discover_on(const std::string &tool, const char *group, const char *port,
                        const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {tool,      "discover", "--json", "--wait", "3",
                                     "--group", group,      "--port", port};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child d(argv);
    // The outcome of the wait is ignored: a tool still running after 10 s yields what it has
    // printed so far.
    eventually([&] { return !d.alive(); }, 10);
    return d.out();
}

// The body is pasted in as JSON text, not quoted, so it must be a complete JSON value.
std::string raw_notify(const std::string &source, const std::string &action,
                       const std::string &body, time_t timestamp)
{
    return R"({"header":{"version":"0.4","source":")" + source +
           R"(","targets":[],"devType":"test.raw","msgType":"notify","action":")" + action +
           R"(","cipher":"none","signature":"","timestamp":)" + std::to_string(timestamp) +
           R"(},"body":)" + body + "}";
}

std::string raw_alive(const std::string &source, int timeout, time_t timestamp)
{
    return raw_notify(source, "alive", R"({"timeout":)" + std::to_string(timeout) + "}", timestamp);
}

// ---- Scratch ------------------------------------------------------------

Scratch::Scratch()
{
    // mkdtemp writes the chosen name over the X's, hence a writable array and not a literal.
    char dir[] = "/tmp/zorv-bridge-test-XXXXXX";
    dir_ = mkdtemp(dir);
}

Scratch::~Scratch()
{
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

namespace {

// The inodes of the sockets that the process pid holds open.
std::vector<std::string> socket_inodes(pid_t pid)
{
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent *e = readdir(d)) {
        char link[256];
        // readlink adds no terminating zero; the string below is built from the length n.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        std::string target(link, static_cast<std::size_t>(n));
        // For "socket:[12345]", 14 characters, substr(8, 5) leaves 12345.
        if (target.rfind("socket:[", 0) == 0)
            out.push_back(target.substr(8, target.size() - 9));
    }
    closedir(d);
    return out;
}

} // namespace

// The proc tables list every UDP socket of the process's network namespace, so lines are matched
// to the process by inode. With no matching socket the answer is true.
bool read_all(pid_t pid)
{
    std::vector<std::string> inodes = socket_inodes(pid);
    for (const char *table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // sl local remote st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string f[10];
            for (std::string &x : f)
                fields >> x;
            if (std::find(inodes.begin(), inodes.end(), f[9]) == inodes.end())
                continue;
            // The field reads tx:rx in hex: in 00000000:00000300 the part after the colon is 768,
            // so data is still waiting. A field without a colon counts as unread.
            std::size_t colon = f[4].find(':');
            if (colon == std::string::npos || std::stoul(f[4].substr(colon + 1), nullptr, 16) != 0)
                return false;
        }
    }
    return true;
}

bool send_paced(const Zorv_businfo_t &raw, const std::vector<std::string> &datagrams,
                std::size_t batch, pid_t reader)
{
    // The last batch may be shorter: 250 datagrams in batches of 100 go as 100, 100 and 50. batch
    // must be at least 1, or the loop would not advance.
    for (std::size_t at = 0; at < datagrams.size(); at += batch) {
        std::size_t end = std::min(datagrams.size(), at + batch);
        for (std::size_t i = at; i < end; ++i)
            raw_send(raw, datagrams[i]);
        // One sender's datagrams come back in the order sent.
        const std::string &last = datagrams[end - 1];
        // Reads without waiting until the queue is empty or the text matches; other members'
        // datagrams are read and thrown away.
        auto back = [&] {
            for (std::string d = raw_receive(raw.sfd, 0); !d.empty(); d = raw_receive(raw.sfd, 0))
                if (d == last)
                    return true;
            return false;
        };
        // The order matters: before raw's copy is back, the reader's queue could look empty only
        // because the batch had not arrived yet.
        if (!eventually(back, 10) || !eventually([&] { return read_all(reader); }, 10))
            return false;
    }
    return true;
}

std::string Scratch::file(const std::string &name, const std::string &content) const
{
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is handed on. An existing file of that name is overwritten.
    std::ofstream(path) << content;
    return path;
}

// ---- Listener -----------------------------------------------------------

Listener::Listener(const char *group, const char *port) : fd_(raw_member(group, port)) {}

Listener::~Listener()
{
    if (fd_ >= 0)
        close(fd_);
}

void Listener::drain(double seconds)
{
    // A steady clock keeps the deadline fixed when the wall clock is set.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The cast rounds down, so less than a millisecond left ends the drain.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return;
        std::string d = raw_receive(fd_, static_cast<int>(left));
        // An empty result does not end the drain; the clock at the top of the loop decides.
        if (d.empty())
            continue;
        if (auto j = zorv::Json::parse(d))
            got_.push_back(std::move(*j));
    }
}

// Counts everything since the listener was made, as drain only appends. To count what a single
// step caused, compare with a count taken before it.
std::size_t Listener::count(const std::string &msgType, const std::string &action,
                            const std::string &source) const
{
    std::size_t n = 0;
    for (const zorv::Json &m : got_) {
        // Reset for each message: one without a header leaves it null, its members read as "", and
        // it does not match a named msgType.
        json_object *h = nullptr;
        json_object_object_get_ex(m.get(), "header", &h);
        if (member_string(h, "msgType") == msgType && member_string(h, "action") == action &&
            (source.empty() || member_string(h, "source") == source))
            ++n;
    }
    return n;
}

} // namespace zorv_test
