// SPDX-License-Identifier: MIT
// subcommands.hpp - every subcommand of the zorv tool adds itself to the
// parser through one of these. Each sets status (the exit status) when it
// has run; failures are thrown as Failure.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace zorvtool {

void register_keygen(CLI::App &app, int &status);
void register_device(CLI::App &app, int &status);
void register_discover(CLI::App &app, int &status);
void register_monitor(CLI::App &app, int &status);
void register_watch(CLI::App &app, int &status);
void register_send(CLI::App &app, int &status);
void register_query(CLI::App &app, int &status);
void register_record(CLI::App &app, int &status);
void register_replay(CLI::App &app, int &status);
void register_demo(CLI::App &app, int &status);
void register_bridge(CLI::App &app, int &status);
void register_doctor(CLI::App &app, int &status);
void register_sandbox(CLI::App &app, int &status);
void register_completion(CLI::App &app, int &status);

} // namespace zorvtool
