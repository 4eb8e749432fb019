// SPDX-License-Identifier: MIT
// send.cpp - the send subcommand: one message onto the bus.
#include "bus_command.hpp"
#include "datagram_budget.hpp"
#include "message_options.hpp"
#include "subcommands.hpp"

namespace zorvtool {

void register_send(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        MessageOptions message;
    };
    add_bus_command<Args>(
        app, status, {"send", "Send one message to the bus", kSending},
        [](CLI::App &cmd, Args &args) { add_message_options(cmd, args.message, nullptr); },
        [](Args &args) {
            zorv::Json body = message_body(args.message);
            Security sec = resolve_security(args.bus);
            zorv::Device me =
                tool_device(args.message.as, args.message.dev_type, sec, sec.send_cipher);
            check_datagram_budget(args.bus,
                                  message_size(me, args.message.type, args.message.action,
                                               body.get(), args.message.to,
                                               sec.send_cipher == Zorv_CIPHER_HMAC_SHA256),
                                  "the message");
            zorv::Bus bus = join_bus(args.bus, sec.key);
            send_message(bus, me, args.message, std::move(body));
            return 0;
        });
}

} // namespace zorvtool
