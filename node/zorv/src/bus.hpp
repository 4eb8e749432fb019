// SPDX-License-Identifier: MIT
// bus.hpp - a joined bus in the event loop: its socket watched by libuv
// (no thread), read in batches as views, the standard answers of the
// devices it serves sent from the loop, and the sends of the program.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <napi.h>
#include <uv.h>
#include <zorv.h>

#include "convert.hpp"

namespace zorvnode {

class DeviceWrap;

class BusWrap : public Napi::ObjectWrap<BusWrap> {
public:
    static Napi::Function define(Napi::Env env);
    explicit BusWrap(const Napi::CallbackInfo &info);
    ~BusWrap() override;

private:
    // One device that the bus answers for, with the alive answer it owes.
    struct ServedDevice {
        DeviceWrap *device;
        Napi::ObjectReference ref; // keeps the device alive while served
        Zorv_answers_t answers;
    };

    // JavaScript methods.
    Napi::Value start(const Napi::CallbackInfo &info);
    Napi::Value close(const Napi::CallbackInfo &info);
    Napi::Value send(const Napi::CallbackInfo &info);
    Napi::Value announce(const Napi::CallbackInfo &info);
    Napi::Value goodbye(const Napi::CallbackInfo &info);
    Napi::Value reply(const Napi::CallbackInfo &info);
    Napi::Value serve(const Napi::CallbackInfo &info);
    Napi::Value unserve(const Napi::CallbackInfo &info);
    Napi::Value setRef(const Napi::CallbackInfo &info);
    Napi::Value group(const Napi::CallbackInfo &info);
    Napi::Value fileno(const Napi::CallbackInfo &info);

    void check_open(Napi::Env env) const;
    bool has_key() const { return !securities_.empty(); }
    // Runs a sending call, again while the socket's queue has no room;
    // throws the library's error for a failure.
    template <typename Call>
    void sending(Napi::Env env, const char *what, Call call);
    // Reads what is queued (a bounded number of batches) into messages.
    Napi::Array read_queued(Napi::Env env, std::size_t most);
    Served serve_view(const Zorv_view_t &view);
    void deliver(Napi::Env env, Napi::Array messages);
    void schedule_answers();
    void stop_watching();

    static void on_readable(uv_poll_t *handle, int status, int events);
    static void on_timer(uv_timer_t *handle);

    Napi::Env env_;
    Zorv_businfo_t bus_{};
    bool open_ = false;
    std::vector<std::array<unsigned char, 32>> keys_;
    std::vector<Zorv_security_t> securities_;
    std::vector<ServedDevice> served_;
    Napi::FunctionReference onBatch_;
    std::unique_ptr<Napi::AsyncContext> context_;
    bool watching_ = false;
    // The room of one batch of datagrams; the pages that no datagram
    // reaches are never touched.
    std::unique_ptr<char[]> area_;
    std::array<Zorv_view_t, 16> views_{};
    uv_poll_t *poll_ = nullptr;
    uv_timer_t *timer_ = nullptr;
};

} // namespace zorvnode
