// SPDX-License-Identifier: MIT
// keygen.cpp - the keygen subcommand: the bus key of a pass phrase, written
// so that only its owner may read it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "keys.hpp"
#include "subcommands.hpp"

namespace zorvtool {

namespace {

// Writes the key line to path, created (or cut down) with mode 0600 only.
void write_key_file(const std::string &path, const std::string &line)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        runtime_error("--output " + path + ": " + std::strerror(errno));
    // A file that was there before keeps its mode through O_CREAT.
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        runtime_error("--output " + path + ": " + std::strerror(err));
}

// Standard output redirected to a file that others may read.
bool stdout_exposed()
{
    struct stat st {};
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

} // namespace

void register_keygen(CLI::App &app, int &status)
{
    struct Args {
        std::string passphrase_file;
        std::string output;
        bool quiet = false;
    };
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("keygen", "Derive the bus key from a pass phrase");
    cmd->add_option("--passphrase-file", args->passphrase_file,
                    "File holding the pass phrase (default: standard input, asked twice on a "
                    "terminal)")
        ->type_name("FILE");
    cmd->add_option("-o,--output", args->output, "Write the key to this file, mode 0600")
        ->type_name("FILE");
    cmd->add_flag("-q,--quiet", args->quiet, "Print nothing on stderr but errors");
    cmd->callback([args, &status] {
        std::string phrase = args->passphrase_file.empty()
                                 ? read_passphrase_stdin()
                                 : read_passphrase_file(args->passphrase_file, args->quiet);
        std::string line = key_hex(key_from_passphrase(phrase)) + "\n";
        if (!args->output.empty()) {
            write_key_file(args->output, line);
        } else {
            if (!args->quiet && stdout_exposed())
                warn("standard output is a file that others may read; use --output FILE");
            std::fputs(line.c_str(), stdout);
        }
        status = 0;
    });
}

} // namespace zorvtool
