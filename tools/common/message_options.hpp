// SPDX-License-Identifier: MIT
// message_options.hpp - the options that make one message: what send and
// query put on the bus.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"
#include "zorv.hpp"

namespace zorvtool {

struct MessageOptions {
    std::string type;
    std::string action;
    std::string body;
    std::vector<std::string> to;
    std::string as;
    std::string dev_type = "zorv.tool";
    CLI::Option *body_opt = nullptr;
};

// Adds --type (required unless type_default is given), --action, --body,
// --to, --as and --dev-type.
void add_message_options(CLI::App &cmd, MessageOptions &m, const char *type_default);

// The body as given, or none; a usage error for one that is not JSON.
zorv::Json message_body(const MessageOptions &m);

// Sends the message from me; a run-time error naming the library's code
// when it was not sent.
void send_message(const zorv::Bus &bus, const zorv::Device &me, const MessageOptions &m,
                  zorv::Json body);

} // namespace zorvtool
