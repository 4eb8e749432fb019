// SPDX-License-Identifier: MIT
// send.cpp - the send subcommand: one message onto the bus.
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "options.hpp"
#include "zorv.hpp"

namespace zorvtool {

void register_send(CLI::App &app, int &status);

void register_send(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::string type;
        std::string action;
        std::string body;
        std::vector<std::string> to;
        std::string as;
        std::string dev_type = "zorv.tool";
    };
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("send", "Send one message to the bus");
    cmd->add_option("--type", args->type, "msgType of the message")->required();
    cmd->add_option("--action", args->action, "action of the message")->required();
    cmd->add_option("--body", args->body, "JSON body of the message");
    cmd->add_option("--to", args->to, "Target address (repeatable; none: every device)");
    cmd->add_option("--as", args->as, "Own address (default: a random one)");
    cmd->add_option("--dev-type", args->dev_type, "Own device type")->capture_default_str();
    add_bus_options(*cmd, args->bus);
    cmd->callback([args, cmd, &status] {
        zorv::Json body;
        if (cmd->count("--body") > 0) {
            zorv::ParseError error;
            auto parsed = zorv::Json::parse(args->body, &error);
            if (!parsed)
                usage_error("--body: " + error.reason + " at offset " +
                            std::to_string(error.offset));
            body = std::move(*parsed);
        }
        if (!args->as.empty())
            check_address(args->as, "--as");
        check_devtype(args->dev_type, "--dev-type");
        Security sec = resolve_security(args->bus);
        zorv::Device me = tool_device(args->as, args->dev_type, sec);
        zorv::Bus bus = join_bus(args->bus, sec.key);
        std::string why;
        bool ok;
        {
            LogCapture capture;
            ok = bus.send(me, args->type.c_str(), args->action.c_str(), std::move(body), args->to);
            why = capture.joined();
        }
        if (!ok)
            runtime_error("the message was not sent" + (why.empty() ? "" : ": " + why));
        status = 0;
    });
}

} // namespace zorvtool
