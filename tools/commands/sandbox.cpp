// SPDX-License-Identifier: MIT
// sandbox.cpp - the sandbox subcommand: a shell, or a command, in a network
// namespace of its own whose only link is a veth pair that carries the
// bus's multicast back to the namespace, so that devices, discoveries,
// watches and bridges can be tried with nothing reaching a network.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "subcommands.hpp"

namespace zorvtool {

namespace {

// The link of the namespace, as the project's private bus for the tests
// lays it out: the group traffic goes out on zorv0 and comes back in on
// zorv1, and datagrams leave from a real address of the namespace.
constexpr const char *kLinkAddress4 = "10.74.10.1";
constexpr const char *kLinkAddress6 = "fd74:7477::1";

// The arguments of ip for each step, ended by a null pointer.
constexpr std::size_t kMaxIpArgs = 10;
constexpr const char *kLinkSetUp[][kMaxIpArgs] = {
    {"link", "set", "lo", "up", nullptr},
    {"link", "add", "zorv0", "type", "veth", "peer", "name", "zorv1", nullptr},
    {"addr", "add", "10.74.10.1/24", "dev", "zorv0", nullptr},
    {"addr", "add", "10.74.10.2/24", "dev", "zorv1", nullptr},
    {"-6", "addr", "add", "fd74:7477::1/64", "dev", "zorv0", "nodad", nullptr},
    {"-6", "addr", "add", "fd74:7477::2/64", "dev", "zorv1", "nodad", nullptr},
    {"link", "set", "zorv0", "up", nullptr},
    {"link", "set", "zorv1", "up", nullptr},
    {"route", "add", "224.0.0.0/4", "dev", "zorv0", nullptr},
    {"-6", "route", "add", "table", "local", "ff00::/8", "dev", "zorv0", nullptr},
};

// Writes text into a file of /proc; false when it cannot.
bool write_proc(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

[[noreturn]] void cannot(const std::string &why)
{
    runtime_error(
        "cannot make a network namespace here: " + why +
        " (it needs root, or user namespaces that this system allows: see sysctl "
        "user.max_user_namespaces and kernel.unprivileged_userns_clone); nothing was run");
}

// Moves the process into a network namespace of its own: directly as
// root, else inside a user namespace of its own where it is root.
void enter_namespace()
{
    if (unshare(CLONE_NEWNET) == 0)
        return;
    int direct = errno;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        cannot(std::strerror(direct == EPERM ? errno : direct));
    // A user namespace whose root is the caller: setgroups must be denied
    // before an unprivileged process may map its group.
    if (!write_proc("/proc/self/setgroups", "deny") && errno != ENOENT)
        cannot(std::string("/proc/self/setgroups: ") + std::strerror(errno));
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"))
        cannot(std::string("/proc/self/uid_map: ") + std::strerror(errno));
    if (!write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        cannot(std::string("/proc/self/gid_map: ") + std::strerror(errno));
}

// Runs ip with args (ended by a null pointer); its status (127: it could
// not be run).
int run_ip(const char *const *args, bool quiet)
{
    std::vector<char *> argv{const_cast<char *>("ip")};
    for (const char *const *a = args; *a != nullptr; ++a)
        argv.push_back(const_cast<char *>(*a));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, STDOUT_FILENO);
        }
        execvp("ip", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string joined(const char *const *args)
{
    std::string text = "ip";
    for (const char *const *a = args; *a != nullptr; ++a)
        text += std::string(" ") + *a;
    return text;
}

// Whether an IPv6 address of the namespace is still tentative, which
// would make IPv6 sends fail.
bool addresses_tentative()
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execlp("ip", "ip", "-6", "addr", "show", "tentative", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char byte;
    bool any = pid > 0 && read(fds[0], &byte, 1) == 1;
    close(fds[0]);
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    return any;
}

void set_up_link()
{
    // No duplicate-address detection: the link-local addresses that IPv6
    // multicast sends from are usable at once.
    write_proc("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
    write_proc("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
    for (const auto &args : kLinkSetUp) {
        int status = run_ip(args, true);
        if (status == 127)
            runtime_error("cannot set up the sandbox's link: no ip program (iproute2) to run");
        if (status != 0)
            runtime_error("cannot set up the sandbox's link: `" + joined(args) + "` failed");
    }
    for (int i = 0; i < 50 && addresses_tentative(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

[[noreturn]] void run_inside(std::vector<std::string> command)
{
    bool shell = command.empty();
    if (shell) {
        const char *sh = std::getenv("SHELL");
        command.emplace_back(sh != nullptr && *sh != '\0' ? sh : "/bin/sh");
    }
    setenv("ZORV_SANDBOX", kLinkAddress4, 1);
    std::vector<char *> argv;
    for (std::string &a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execvp(argv[0], argv.data());
    int error = errno;
    runtime_error("cannot run " + command[0] + ": " + std::strerror(error));
}

} // namespace

void register_sandbox(CLI::App &app, int &status)
{
    struct Args {
        bool quiet = false;
    };
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand(
        "sandbox", "Run a shell or COMMAND in a network namespace of its own, with a private "
                   "multicast link: nothing reaches a network");
    cmd->footer("zorv sandbox [OPTIONS] [COMMAND [ARG...]] runs COMMAND with its arguments, or "
                "$SHELL (else /bin/sh) without one; its exit status is the command's.");
    cmd->add_flag("-q,--quiet", args->quiet, "Print nothing on stderr but errors");
    // Everything from the command on is the command's, its options too.
    cmd->prefix_command();
    cmd->callback([args, cmd, &status] {
        std::vector<std::string> command = cmd->remaining();
        enter_namespace();
        set_up_link();
        if (!args->quiet)
            say(std::string("a network namespace of its own; its link zorv0 (") + kLinkAddress4 +
                ", " + kLinkAddress6 +
                ") carries multicast back to it, and nothing reaches a network" +
                (command.empty() ? ". `exit` leaves it." : "."));
        run_inside(std::move(command));
        status = 0;
    });
}

} // namespace zorvtool
