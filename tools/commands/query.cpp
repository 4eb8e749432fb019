// SPDX-License-Identifier: MIT
// query.cpp - the query subcommand: one request, then its replies until the
// wait ends or enough came. Exit status 0 with a reply, 1 with none.
#include <cstdio>
#include <string>

#include "bus_command.hpp"
#include "message_options.hpp"
#include "received.hpp"
#include "refusals.hpp"
#include "subcommands.hpp"
#include "validate.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

void put_string(const zorv::Json &o, const char *key, std::string_view v)
{
    json_object_object_add(o.get(), key, zorv::Json::string(v).release());
}

void print_reply(const Received &m, bool json)
{
    json_object *body = m.body();
    if (json) {
        zorv::Json o = zorv::Json::object();
        put_string(o, "sender", m.sender());
        put_string(o, "source", m.source());
        put_string(o, "devType", m.devType());
        put_string(o, "action", m.action());
        put_string(o, "cipher", m.cipher());
        json_object_object_add(o.get(), "timestamp", json_object_new_int64(m.timestamp()));
        json_object_object_add(o.get(), "body", zorv::Json::share(body).release());
        std::printf("%s\n", json_text(o.get()).c_str());
        return;
    }
    std::printf("%s  %s  %s  %s  %s\n", printable(m.source()).c_str(), m.sender().c_str(),
                printable(m.devType()).c_str(), printable(m.cipher()).c_str(),
                body == nullptr ? "-" : json_text(body).c_str());
}

// Whether m answers the request: a reply with its action, for the asker.
bool answers(const Received &m, const zorv::Device &me, const MessageOptions &request)
{
    return m.msgType() == "reply" && m.action() == request.action && m.concerns(me);
}

struct Args {
    BusOptions bus;
    MessageOptions message;
    double wait = 2;
    std::size_t count = 0;
    bool json = false;
};

// Sends the request, then prints the replies to it until the wait ends or
// enough came; the exit status.
int run_query(const Args &args)
{
    zorv::Json body = message_body(args.message);
    Security sec = resolve_security(args.bus);
    zorv::Device me = tool_device(args.message.as, args.message.dev_type, sec, sec.send_cipher);
    BusSession session(args.bus, sec);
    Refusals refused(args.bus.verbose ? [](const std::string &line) { say(line); }
                                      : std::function<void(const std::string &)>());
    send_message(session.bus, me, args.message, std::move(body));
    std::size_t replies = 0;
    double end = monotonic_now() + args.wait;
    Received m;
    while (args.count == 0 || replies < args.count) {
        double left = end - monotonic_now();
        if (left <= 0 || !wait_readable(session.bus.fd(), session.stop, left))
            break;
        if (!m.read(session.bus))
            refused.add(m, m.refusal());
        else if (m.source() == me.addr())
            continue; // the request itself, looped back
        else if (!m.acceptable_to(me))
            refused.add(m, m.not_taken(me));
        else if (answers(m, me, args.message)) {
            print_reply(m, args.json);
            ++replies;
        }
    }
    std::fflush(stdout);
    if (!refused.empty() && !args.bus.quiet)
        say(refused.text() + (args.bus.verbose ? "" : "; --verbose names them"));
    if (replies == 0 && !args.bus.quiet) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%g", args.wait);
        say("no reply to " + printable(args.message.action) + " within " + wait + " s");
    }
    return replies > 0 ? 0 : kRuntimeStatus;
}

} // namespace

void register_query(CLI::App &app, int &status)
{
    add_bus_command<Args>(
        app, status,
        {"query", "Send a request and print the replies to it (exit 1 when none came)",
         kAllBusOptions},
        [](CLI::App &cmd, Args &args) {
            add_message_options(cmd, args.message, "request");
            cmd.add_option("-w,--wait", args.wait, "Seconds to wait for replies (0-3600)")
                ->type_name("SECONDS")
                ->capture_default_str()
                ->check(number_validator(0, 3600, "seconds"));
            add_count_option(cmd, args.count, "replies");
            cmd.add_flag("-j,--json", args.json, "One JSON object per reply");
        },
        run_query);
}

} // namespace zorvtool
