// SPDX-License-Identifier: MIT
// harness.cpp - scratch files and the bus listener of the bridge tests.
#include "harness.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include <ctime>

#include "private_bus.hpp"

namespace zorv_test {

std::string member_string(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return {};
    return json_object_get_string(v);
}

zorv::Json parse(const std::string &text)
{
    auto j = zorv::Json::parse(text);
    return j ? std::move(*j) : zorv::Json();
}

std::string device_config(const std::string &addr, const std::string &type, int alive,
                          const std::string &vendor, const std::string &extra)
{
    return "{\"addr\":\"" + addr + "\",\"devType\":\"" + type +
           "\",\"alivePeriod\":" + std::to_string(alive) + ",\"vendorId\":\"" + vendor +
           "\",\"productId\":\"P-" + addr.substr(34) + "\",\"version\":\"1.0\"" + extra + "}";
}

json_object *get(json_object *o, const char *key)
{
    json_object *v = nullptr;
    json_object_object_get_ex(o, key, &v);
    return v;
}

int64_t counter(const zorv::Json &summary, const char *key)
{
    return json_object_get_int64(get(summary.get(), key));
}

zorv::Json stop_bridge_of(Child &b)
{
    EXPECT_EQ(b.stop(), 0) << b.err();
    std::string out = b.out();
    std::size_t at = out.rfind("{\"summary\":");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no summary in: " << out;
        return {};
    }
    zorv::Json all = parse(out.substr(at));
    return zorv::Json::share(get(all.get(), "summary"));
}

bool announced(Listener &bus, std::initializer_list<const char *> addrs)
{
    return eventually(
        [&] {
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
    eventually([&] { return !d.alive(); }, 10);
    return d.out();
}

std::string raw_notify(const std::string &source, const std::string &action,
                       const std::string &body)
{
    return R"({"header":{"version":"0.4","source":")" + source +
           R"(","targets":[],"devType":"test.raw","msgType":"notify","action":")" + action +
           R"(","cipher":"none","signature":"","timestamp":)" + std::to_string(std::time(nullptr)) +
           R"(},"body":)" + body + "}";
}

std::string raw_alive(const std::string &source, int timeout)
{
    return raw_notify(source, "alive", R"({"timeout":)" + std::to_string(timeout) + "}");
}

// ---- Scratch ------------------------------------------------------------

Scratch::Scratch()
{
    char dir[] = "/tmp/zorv-bridge-test-XXXXXX";
    dir_ = mkdtemp(dir);
}

Scratch::~Scratch()
{
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

std::string Scratch::file(const std::string &name, const std::string &content) const
{
    std::string path = dir_ + "/" + name;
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
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return;
        std::string d = raw_receive(fd_, static_cast<int>(left));
        if (d.empty())
            continue;
        if (auto j = zorv::Json::parse(d))
            got_.push_back(std::move(*j));
    }
}

std::size_t Listener::count(const std::string &msgType, const std::string &action,
                            const std::string &source) const
{
    std::size_t n = 0;
    for (const zorv::Json &m : got_) {
        json_object *h = nullptr;
        json_object_object_get_ex(m.get(), "header", &h);
        if (member_string(h, "msgType") == msgType && member_string(h, "action") == action &&
            (source.empty() || member_string(h, "source") == source))
            ++n;
    }
    return n;
}

} // namespace zorv_test
