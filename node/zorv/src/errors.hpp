// SPDX-License-Identifier: MIT
// errors.hpp - the library's codes and log lines as JavaScript errors.
#pragma once

#include <string>
#include <vector>

#include <napi.h>

namespace zorvnode {

// Collects the library's log lines of the calls made on this thread while
// it lives, so that an error thrown for a call carries the lines that the
// call wrote.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    const std::vector<std::string> &lines() const { return lines_; }

private:
    static void take(void *ctx, int level, int code, const char *line);
    std::vector<std::string> lines_;
    LogCapture *outer_;
};

// An Error whose message is what failed and the library's text for code,
// with code (the number), name ("NOT_MULTICAST"), errno and the log lines.
Napi::Error library_error(Napi::Env env, const std::string &what, int code, int sys_errno,
                          const std::vector<std::string> &log);

} // namespace zorvnode
