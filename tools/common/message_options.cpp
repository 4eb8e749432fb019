// SPDX-License-Identifier: MIT
// message_options.cpp - one message from the command line.
#include "message_options.hpp"

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "validate.hpp"

namespace zorvtool {

// The options write straight into the fields of m while cmd parses, so m must stay alive and in
// place until parsing is done.
void add_message_options(CLI::App &cmd, MessageOptions &m, const char *type_default)
{
    auto *type = cmd.add_option("--type", m.type, "msgType of the message")->type_name("MSGTYPE");
    if (type_default == nullptr) {
        type->required();
    } else {
        // The default goes into m first, since the next call takes the field's present value as
        // the text shown in the help.
        m.type = type_default;
        type->capture_default_str();
    }
    cmd.add_option("--action", m.action, "action of the message")->type_name("ACTION")->required();
    // The option itself is kept so that message_body can tell a --body left out from one given as
    // an empty text.
    m.body_opt = cmd.add_option("--body", m.body, "JSON body of the message")->type_name("JSON");
    cmd.add_option("--to", m.to, "Target address (repeatable; none: every device)")
        ->type_name("ADDRESS")
        ->check(validator(address_problem));
    cmd.add_option("--as", m.as, "Own address (default: a random one)")
        ->type_name("ADDRESS")
        ->check(validator(address_problem));
    cmd.add_option("--dev-type", m.dev_type, "Own device type")
        ->type_name("TYPE")
        ->capture_default_str()
        ->check(validator(devtype_problem));
}

zorv::Json message_body(const MessageOptions &m)
{
    // Without --body the message carries a default-made Json. A --body that was given goes to the
    // parser, even when its text is empty.
    if (m.body_opt == nullptr || m.body_opt->count() == 0)
        return {};
    zorv::ParseError error;
    auto parsed = zorv::Json::parse(m.body, &error);
    if (!parsed)
        usage_error("--body: " + error.reason + " at offset " + std::to_string(error.offset));
    return std::move(*parsed);
}

void send_message(const zorv::Bus &bus, const zorv::Device &me, const MessageOptions &m,
                  zorv::Json body)
{
    zorv::Error error;
    // The body is moved into the call, so it is used up whether or not the send succeeds.
    if (!bus.send(me, m.type.c_str(), m.action.c_str(), std::move(body), m.to, &error))
        runtime_error("the message was not sent: " + explain(error));
}

} // namespace zorvtool
