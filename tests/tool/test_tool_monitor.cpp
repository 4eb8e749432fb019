// SPDX-License-Identifier: MIT
// zorv monitor against hand-made datagrams: every kind of refusal, with the
// library's reason and, with --verbose, its log lines.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json_reference.hpp"
#include "private_bus.hpp"
#include "zorv.hpp"

#ifndef ZORV_TOOL
#error "ZORV_TOOL must name the zorv binary"
#endif

using namespace zorv_test;

namespace {

// Runs the zorv binary as a child process, puts handwritten datagrams on the private bus and
// checks the JSON lines that the child prints. Monitor owns the child, its key file and the pipe
// from its stdout, while message() and marker() build the datagrams. A datagram sent before the
// monitor has joined the group is lost, so the tests resend a marker until a line comes back, and
// only then rely on what follows.
constexpr const char *kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char *kSource = "0000eeee-0000-4000-8000-00000000000e";

// A running `zorv monitor --json`, its output read line by line.
class Monitor {
public:
    explicit Monitor(const std::vector<std::string> &extra)
    {
        // mkdtemp() replaces the X's in place, so this has to be a writable array.
        char dir[] = "/tmp/zorv-monitor-XXXXXX";
        dir_ = mkdtemp(dir);
        key_path_ = dir_ + "/bus.key";
        int kfd = open(key_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exactly the 64 hex digits, with no newline and no terminating zero.
        EXPECT_EQ(write(kfd, kKeyHex, 64), 64);
        close(kfd);

        std::vector<std::string> args = {ZORV_TOOL, "monitor", "--json",     "--group", kGroup4,
                                         "--port",  kPort,     "--key-file", key_path_};
        args.insert(args.end(), extra.begin(), extra.end());
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            // These pointers lead into the strings of args, which must stay unchanged until
            // execv() has taken them.
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv() failed. _exit() keeps the child from running the exit
            // handlers and flushing the stdio buffers that it copied from the test process.
            _exit(127);
        }
        // While the parent held a write end, read() would never report the end of the output, and
        // line() would wait out its timeout after the child had gone.
        close(fds[1]);
        out_ = fds[0];
    }

    ~Monitor()
    {
        // After stop() pid_ is -1 and nothing is signalled. A child that ended by itself has not
        // been reaped yet, so its pid is still ours to kill and wait for.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        // rmdir() removes only an empty directory, so the key file goes first.
        unlink(key_path_.c_str());
        rmdir(dir_.c_str());
    }

    // The next line of output, or "" when none comes within timeout_ms.
    std::string line(int timeout_ms = 3000)
    {
        for (;;) {
            // One read may bring several lines or part of one. Complete lines are served from buf_
            // before the pipe is polled again, and a partial line stays there for a later call.
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            // The timeout starts anew for each chunk, so it limits the silence between chunks and
            // not the whole call.
            if (poll(&p, 1, timeout_ms) != 1)
                return {};
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Stops it with SIGTERM; its exit status.
    int stop()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a pid that has been reaped. out_ stays open, so
        // line() can still fetch what the child printed before it exited.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string dir_;
    std::string key_path_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

// A message with the given header fields; extra goes into the header as is.
std::string message(const std::string &version, const std::string &source,
                    const std::string &cipher, const std::string &signature,
                    const std::string &extra = "\"timestamp\":2000000000")
{
    // The values go in unescaped. extra follows a comma, so it must not be empty, and passing one
    // replaces the default timestamp.
    return R"({"header":{"version":")" + version + R"(","source":")" + source +
           R"(","targets":[],"devType":"test.raw","msgType":"notify","action":"raw","cipher":")" +
           cipher + R"(","signature":")" + signature + "\"," + extra + "}}";
}

// A well-formed unsigned message whose action marks a place in the stream.
std::string marker(const std::string &action)
{
    // The current time lets the marker pass a monitor that runs with --max-age.
    return R"({"header":{"version":"0.4","source":")" + std::string(kSource) +
           R"(","targets":[],"devType":"test.raw","msgType":"notify","action":")" + action +
           R"(","cipher":"none","signature":"","timestamp":)" + std::to_string(std::time(nullptr)) +
           "}}";
}

struct RefusalCase {
    const char *name;
    std::string datagram;
    std::string reason; // the reported reason
    std::string log;    // what the library logged, with --verbose; empty: nothing
};

// Sends marker messages until the monitor shows one, so that it is known
// to read the bus.
bool wait_until_listening(Monitor &monitor, const Zorv_businfo_t &bus)
{
    // At most 60 tries of 100 ms, about six seconds. Several markers may have been sent by the
    // time the first one shows, so callers must expect further "ready" lines.
    for (int i = 0; i < 60; ++i) {
        raw_send(bus, marker("ready"));
        std::string l = monitor.line(100);
        if (l.find("\"action\":\"ready\"") != std::string::npos)
            return true;
    }
    return false;
}

TEST(ToolMonitor, ReportsWhyEachDatagramIsRefused)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // Both ciphers are on the accept list, so that no case is refused merely for its cipher being
    // left out.
    Monitor monitor({"--max-age", "60", "--accept", "none,hmac-sha256", "--verbose"});
    Zorv_businfo_t bus = join_or_fail(kGroup4);
    ASSERT_TRUE(wait_until_listening(monitor, bus));

    const std::string ok_source = kSource;
    const std::string zeros(64, '0');
    auto text = [](int code) { return std::string(Zorv_refusal_text(code)); };
    // Each case is meant to fail for one reason. The cut JSON ends after 40 characters, three into
    // the source value; the short source has 35 characters instead of 36.
    const RefusalCase cases[] = {
        {"empty datagram", "", text(Zorv_REFUSED_JSON), "JSON error: "},
        {"cut JSON", message("0.4", ok_source, "none", "").substr(0, 40), text(Zorv_REFUSED_JSON),
         "JSON error: "},
        {"not an object", "[1,2]", text(Zorv_REFUSED_STRUCTURE), "Invalid Zorv header"},
        {"string timestamp", message("0.4", ok_source, "none", "", "\"timestamp\":\"now\""),
         text(Zorv_REFUSED_STRUCTURE), "Invalid 'timestamp' in Zorv header"},
        {"wrong version", message("0.3", ok_source, "none", ""), text(Zorv_REFUSED_VERSION), ""},
        {"short source", message("0.4", ok_source.substr(1), "none", ""), text(Zorv_REFUSED_SOURCE),
         ""},
        {"unknown cipher", message("0.4", ok_source, "rot13", ""), text(Zorv_REFUSED_CIPHER), ""},
        {"signature on none", message("0.4", ok_source, "none", "abc"),
         text(Zorv_REFUSED_SIGNATURE), ""},
        {"bad signature", message("0.4", ok_source, "hmac-sha256", zeros),
         text(Zorv_REFUSED_SIGNATURE), ""},
        {"too old", message("0.4", ok_source, "none", "", "\"timestamp\":1000"), "too old", ""},
    };

    // Drain any further "ready" lines, then fence the cases.
    raw_send(bus, marker("begin"));
    std::string l;
    do {
        l = monitor.line();
        ASSERT_FALSE(l.empty()) << "no begin marker";
    } while (l.find("\"action\":\"begin\"") == std::string::npos);

    // Lines are matched to cases by position alone, so the sending order must be that of the
    // array.
    for (const RefusalCase &c : cases)
        raw_send(bus, c.datagram);
    raw_send(bus, marker("end"));
    for (const RefusalCase &c : cases) {
        l = monitor.line();
        EXPECT_NE(l.find("{\"accepted\":false,"), std::string::npos) << c.name << ": " << l;
        EXPECT_NE(l.find("\"reason\":\"" + c.reason + "\""), std::string::npos)
            << c.name << ": " << l;
        EXPECT_NE(l.find("\"sender\":\""), std::string::npos) << c.name << ": " << l;
        // A case without a log text must have no "log" member at all; otherwise the text is
        // compared only as the start of the logged lines.
        if (c.log.empty())
            EXPECT_EQ(l.find("\"log\":"), std::string::npos) << c.name << ": " << l;
        else
            EXPECT_NE(l.find("\"log\":\"" + c.log), std::string::npos) << c.name << ": " << l;
        EXPECT_NE(l.find("\"size\":" + std::to_string(c.datagram.size())), std::string::npos)
            << c.name << ": " << l;
    }
    // An extra line from one of the cases would turn up here in place of the end marker.
    l = monitor.line();
    EXPECT_NE(l.find("\"accepted\":true"), std::string::npos) << l;
    EXPECT_NE(l.find("\"action\":\"end\""), std::string::npos) << l;

    EXPECT_EQ(monitor.stop(), 0);
    // stop() has waited for the exit, so the summary is already in the pipe.
    l = monitor.line();
    EXPECT_EQ(l.rfind("{\"summary\":{\"datagrams\":", 0), 0u) << l;
    // Two cases end with this reason: "signature on none" and "bad signature".
    EXPECT_NE(l.find("\"" + text(Zorv_REFUSED_SIGNATURE) + "\":2"), std::string::npos) << l;
    EXPECT_NE(l.find("\"too old\":1"), std::string::npos) << l;
    close(bus.sfd);
}

// The marker is well formed and unsigned, so only the accept list stands against it, and the
// refusal line can still name its source.
TEST(ToolMonitor, AcceptListRefusesVerifiedMessagesOfOtherCiphers)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Monitor monitor({"--accept", "hmac-sha256", "--count", "1"});
    Zorv_businfo_t bus = join_or_fail(kGroup4);
    // The monitor takes nothing unsigned, so its readiness shows as a
    // refusal; one line, then it stops by itself.
    std::string l;
    for (int i = 0; i < 60 && l.empty(); ++i) {
        raw_send(bus, marker("ready"));
        l = monitor.line(100);
    }
    EXPECT_NE(l.find("\"reason\":\"cipher not accepted\""), std::string::npos) << l;
    EXPECT_NE(l.find(std::string("\"source\":\"") + kSource + "\""), std::string::npos) << l;
    l = monitor.line();
    EXPECT_NE(l.find("\"refused\":{\"cipher not accepted\":"), std::string::npos) << l;
    close(bus.sfd);
}

// Number texts that json-c reads but JSON has not come out of --json as
// standard JSON: the value, and null for NaN and the infinities.
TEST(ToolMonitor, JsonLinesHoldOnlyStandardNumbers)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Monitor monitor({"--accept", "none,hmac-sha256"});
    Zorv_businfo_t bus = join_or_fail(kGroup4);
    ASSERT_TRUE(wait_until_listening(monitor, bus));
    std::string lax = marker("lax");
    // Inserted before the last brace, which closes the outer object, so body becomes a sibling of
    // header.
    lax.insert(lax.size() - 1, R"(,"body":{"t":1.,"u":[01.5,1.e5,-.5],"n":NaN,"i":-Infinity})");
    raw_send(bus, lax);
    std::string l;
    // Skips "ready" lines left over from the wait, at most 20 lines in all.
    for (int i = 0; i < 20 && l.find("\"action\":\"lax\"") == std::string::npos; ++i)
        l = monitor.line();
    EXPECT_TRUE(zorv_fuzz::is_strict_json(l)) << l;
    // 1. becomes 1.0, 01.5 becomes 1.5, 1.e5 becomes 100000.0 and -.5 becomes -0.5.
    EXPECT_NE(l.find(R"("body":{"t":1.0,"u":[1.5,100000.0,-0.5],"n":null,"i":null})"),
              std::string::npos)
        << l;
    close(bus.sfd);
}

} // namespace
