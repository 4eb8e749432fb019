// SPDX-License-Identifier: MIT
// harness.cpp - scratch files and the bus listener of the bridge tests.
#include "harness.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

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
