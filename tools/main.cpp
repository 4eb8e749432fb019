// SPDX-License-Identifier: MIT
// main.cpp - the zorv tool: watch, query and simulate a zorv bus.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "bridge.hpp"
#include "common.hpp"
#include "device.hpp"
#include "discover.hpp"
#include "keys.hpp"

namespace zorvtool {
void register_monitor(CLI::App &app, int &status);
void register_send(CLI::App &app, int &status);
void register_demo(CLI::App &app, int &status);
} // namespace zorvtool

int main(int argc, char **argv)
{
    using namespace zorvtool;
    // Lines go out as they are made, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    CLI::App app{"zorv - watch, query and simulate a zorv bus"};
    app.name("zorv");
    app.require_subcommand(1, 1);
    app.fallthrough(false);
    app.failure_message([](const CLI::App *a, const CLI::Error &e) {
        return "zorv: " + CLI::FailureMessage::simple(a, e);
    });
    int status = 0;
    register_keygen(app, status);
    register_monitor(app, status);
    register_send(app, status);
    register_device(app, status);
    register_discover(app, status);
    register_demo(app, status);
    register_bridge(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : kUsageStatus;
    } catch (const Failure &f) {
        std::fflush(stdout);
        std::fprintf(stderr, "zorv: %s\n", f.message.c_str());
        return f.status;
    }
    return status;
}
