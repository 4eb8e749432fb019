// SPDX-License-Identifier: MIT
// errors.cpp - the library's codes and log lines as JavaScript errors.
#include "errors.hpp"

#include <cstring>
#include <mutex>

#include <zorv.h>

namespace zorvnode {

namespace {
// The innermost capture of the calls in progress on this thread (the main
// thread, or a worker's); nested captures hand the lines to the one that
// was made last.
thread_local LogCapture *current = nullptr;
// The logger is process-wide state of the library: set once, on the first
// capture, and kept, so that workers loading the addon never set it while
// another thread calls into the library. It drops the lines of calls that
// no capture waits for.
std::once_flag logger_set;
} // namespace

LogCapture::LogCapture() : outer_(current)
{
    std::call_once(logger_set, [] { Zorv_set_logger(&LogCapture::take, nullptr); });
    current = this;
}

LogCapture::~LogCapture() { current = outer_; }

void LogCapture::take(void *ctx, int level, int code, const char *line)
{
    (void)ctx;
    (void)level;
    (void)code;
    // A bounded number of lines: a join that tries many addresses logs one
    // per address.
    if (current != nullptr && current->lines_.size() < 32)
        current->lines_.emplace_back(line);
}

Napi::Error library_error(Napi::Env env, const std::string &what, int code, int sys_errno,
                          const std::vector<std::string> &log)
{
    std::string text = what + ": " + Zorv_strerror(code);
    if (sys_errno != 0)
        text += std::string(" (") + std::strerror(sys_errno) + ")";
    Napi::Error error = Napi::Error::New(env, text);
    Napi::Object obj = error.Value();
    obj.Set("code", Napi::Number::New(env, code));
    const char *name = Zorv_err_name(code);
    obj.Set("name", Napi::String::New(env, "ZorvError"));
    obj.Set("codeName", Napi::String::New(env, name != nullptr ? name : "UNKNOWN"));
    obj.Set("errno", Napi::Number::New(env, sys_errno));
    Napi::Array lines = Napi::Array::New(env, log.size());
    for (std::size_t i = 0; i < log.size(); ++i)
        lines.Set(static_cast<uint32_t>(i), Napi::String::New(env, log[i]));
    obj.Set("log", lines);
    return error;
}

} // namespace zorvnode
