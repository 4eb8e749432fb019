// SPDX-License-Identifier: MIT
// send.cpp - the send subcommand: one message onto the bus.
#include <memory>

#include <CLI/CLI.hpp>

#include "message_options.hpp"
#include "options.hpp"
#include "subcommands.hpp"

namespace zorvtool {

// Sends a single message and sets status to 0. The body and the options are worked out before
// join_bus, so a mistake in them is reported without the bus being touched; the device record
// stands for the sender.
void register_send(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        MessageOptions message;
    };
    // The callback shares ownership, as it runs after this function has returned.
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("send", "Send one message to the bus");
    add_message_options(*cmd, args->message, nullptr);
    add_bus_options(*cmd, args->bus, kSending);
    cmd->callback([args, &status] {
        zorv::Json body = message_body(args->message);
        Security sec = resolve_security(args->bus);
        zorv::Device me =
            tool_device(args->message.as, args->message.dev_type, sec, sec.send_cipher);
        zorv::Bus bus = join_bus(args->bus, sec.key);
        send_message(bus, me, args->message, std::move(body));
        status = 0;
    });
}

} // namespace zorvtool
