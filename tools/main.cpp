// SPDX-License-Identifier: MIT
// main.cpp - the zorv tool: watch, query, record and simulate a zorv bus.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "options.hpp"
#include "settings.hpp"
#include "subcommands.hpp"
#include "suggest.hpp"

namespace {

using namespace zorvtool;

// The subcommand that the parser reached (or the app itself).
const CLI::App *deepest(const CLI::App &app)
{
    // An empty filter makes CLI11 return all registered subcommands, parsed or not, so parsed()
    // has to pick out the one in use.
    for (const CLI::App *sub : app.get_subcommands({}))
        if (sub->parsed())
            return sub;
    // parse_error_line() compares the returned address with &app to learn that no subcommand was
    // reached, so this must be the app itself and not a copy.
    return &app;
}

CLI::App *deepest_mutable(CLI::App &app)
{
    for (CLI::App *sub : app.get_subcommands())
        if (sub->parsed())
            return sub;
    return &app;
}

// The settings in force for cmd, as its --show-config prints them.
int show_config(CLI::App &cmd)
{
    try {
        print_settings(cmd, apply_settings(cmd, ""));
        return 0;
    } catch (const Failure &f) {
        say(f.message);
        return f.status;
    }
}

// Copies of the names of all registered subcommands: the candidates for nearest() and the list
// that unknown_subcommand() checks against. The app must have its subcommands registered before
// this is called.
std::vector<std::string> subcommand_names(const CLI::App &app)
{
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands({}))
        names.push_back(sub->get_name());
    return names;
}

// Long names only. get_lnames() gives them without dashes, so "--" is put back: nearest() gets the
// argument as it was typed, and "--filtr" has to be compared with "--filter", not with "filter".
std::vector<std::string> option_names(const CLI::App &cmd)
{
    std::vector<std::string> names;
    for (const CLI::Option *opt : cmd.get_options())
        for (const std::string &name : opt->get_lnames())
            names.push_back("--" + name);
    return names;
}

// The first argument that the parser did not expect, from its message
// (which lists them last first).
std::string first_extra(const CLI::ExtrasError &e)
{
    // A message ending in ": b a" stands for the arguments a and b in that order: the part after
    // the colon is "b a", and the word after its last space is "a". Without a colon the whole text
    // is searched, and without a space it is returned whole.
    std::string what = e.what();
    std::size_t colon = what.find(": ");
    std::string rest = colon == std::string::npos ? what : what.substr(colon + 2);
    std::size_t space = rest.rfind(' ');
    return space == std::string::npos ? rest : rest.substr(space + 1);
}

// A first argument that is neither an option nor a subcommand: the parser
// would only say that a subcommand is required.
std::optional<std::string> unknown_subcommand(const CLI::App &app, int argc, char **argv)
{
    // The length test comes first because argv[1] is read right after it. Options such as --help
    // and --version are left to the parser.
    if (argc < 2 || argv[1][0] == '-')
        return std::nullopt;
    std::vector<std::string> names = subcommand_names(app);
    for (const std::string &name : names)
        if (name == argv[1])
            return std::nullopt;
    // The name matched no subcommand exactly. The suggestion is added only when nearest() returns
    // one.
    std::string line = std::string("unknown subcommand \"") + argv[1] + "\"";
    if (auto near = nearest(argv[1], names))
        line += " (did you mean " + *near + "?)";
    return line;
}

// One line for a parse error, with the nearest name for a mistyped one.
std::string parse_error_line(const CLI::App &app, const CLI::ParseError &e)
{
    // Only the error for unexpected arguments needs rewording; for the others CLI11's own message
    // is used as it is.
    const auto *extras = dynamic_cast<const CLI::ExtrasError *>(&e);
    if (extras == nullptr)
        return e.what();
    std::string arg = first_extra(*extras);
    const CLI::App *cmd = deepest(app);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "-x" and "--x" are options, "a-b" is not.
    bool option = arg.rfind('-', 0) == 0;
    // Before a subcommand is reached, a plain word can only be meant as one, so it gets the same
    // wording as in unknown_subcommand().
    if (cmd == &app && !option) {
        std::string line = "unknown subcommand \"" + arg + "\"";
        if (auto near = nearest(arg, subcommand_names(app)))
            line += " (did you mean " + *near + "?)";
        return line;
    }
    // The value is cut off so that it does not spoil the search: "--filtr=action=x" is looked up
    // as "--filtr". Without '=' the whole argument stays.
    std::string name = arg.substr(0, arg.find('='));
    std::string line = (option ? "unknown option " : "unexpected argument ") + name;
    if (cmd != &app)
        line += " for " + cmd->get_name();
    // Suggestions are drawn from the options of the subcommand reached, so a name that only
    // another subcommand knows is not offered.
    if (option)
        if (auto near = nearest(name, option_names(*cmd)))
            line += " (did you mean " + *near + "?)";
    return line;
}

// Both versions are given, the tool's own constant and the one that the library reports when
// called, so that a mismatch between the two can be seen.
std::string version_text()
{
    return std::string("zorv ") + ZORV_VERSION_STRING + " (libzorv " + Zorv_version() + ")";
}

int run(int argc, char **argv)
{
    CLI::App app{"zorv - watch, query, record and simulate a zorv bus"};
    app.name("zorv");
    app.require_subcommand(1, 1);
    app.fallthrough(false);
    app.footer(std::string("Without options, bus commands join group ") + kDefaultGroup +
               " on UDP port " + kDefaultPort +
               ", unsigned. `zorv COMMAND --help` lists a command's options; the manual is "
               "`man zorv`.");
    app.set_version_flag("-V,--version", version_text());
    int status = 0;
    register_keygen(app, status);
    register_device(app, status);
    register_discover(app, status);
    register_monitor(app, status);
    register_watch(app, status);
    register_send(app, status);
    register_query(app, status);
    register_record(app, status);
    register_replay(app, status);
    register_demo(app, status);
    register_bridge(app, status);
    register_doctor(app, status);
    register_sandbox(app, status);
    // Last: it lists the commands registered before it.
    register_completion(app, status);
    if (argc < 2) {
        say("a subcommand is required (`zorv --help` lists them)");
        return kUsageStatus;
    }
    if (auto line = unknown_subcommand(app, argc, argv)) {
        say(*line);
        return kUsageStatus;
    }
    // Every line on stderr from here on names the subcommand.
    if (argv[1][0] != '-')
        set_command(argv[1]);
    // The library's lines go through the tool's logger: shown, not read.
    install_library_logger();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::RequiredError &e) {
        // --show-config answers without what the command itself needs.
        if (CLI::App *cmd = deepest_mutable(app); cmd != &app && cmd->count("--show-config") > 0)
            return show_config(*cmd);
        say(parse_error_line(app, e));
        return kUsageStatus;
    } catch (const CLI::ParseError &e) {
        say(parse_error_line(app, e));
        return kUsageStatus;
    } catch (const Failure &f) {
        std::fflush(stdout);
        say(f.message);
        return f.status;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // Lines go out as they are made, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        say(e.what());
        return kRuntimeStatus;
    }
}
