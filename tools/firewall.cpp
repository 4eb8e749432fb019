// SPDX-License-Identifier: MIT
// firewall.cpp - which firewall rules drop a UDP port.
#include "firewall.hpp"

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include "zorv.hpp"

// Runs nft or the iptables save command, parses what it prints and reports the rules that drop or
// reject a UDP port. The functions that take only a port spawn the tool through run_program and
// hand the captured text to a parser, which starts no process and so works on any saved listing.
// The nftables parser walks JSON objects borrowed from one parsed document; the iptables parser
// splits lines into words. When a tool cannot run or its JSON has the wrong shape, read stays
// false and why_not gives the cause, so an empty drops list means something only when read is
// true.
extern char **environ;

namespace zorvtool {

namespace {

// Runs argv (found on PATH) with its standard output captured and its
// standard error thrown away; nullopt with *why set when it cannot run or
// fails.
std::optional<std::string> run_program(const std::vector<std::string> &argv, std::string *why)
{
    int out[2];
    // Both ends are close-on-exec, so the child keeps only the copy that dup2 puts on its standard
    // output, where the flag is cleared.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // These pointers borrow the strings of argv, which outlive the spawn call. posix_spawnp wants
    // an array of mutable pointers ended by a null one.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before it reads; otherwise the pipe would never reach end
    // of file and the loop below would hang.
    close(out[1]);
    // posix_spawnp returns the error number, so rc is tested and translated here and not errno.
    if (rc != 0) {
        close(out[0]);
        *why = rc == ENOENT ? "not installed" : std::strerror(rc);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // An interrupted read is retried and appends nothing; end of file or another error ends the
    // loop. The pipe is drained before waitpid because a child with more output than the pipe
    // holds would block in its write and never exit.
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that was killed by a signal or exited with a non-zero status loses its output, even
    // if some text arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "it failed (reading the rules needs root)";
        return std::nullopt;
    }
    return text;
}

json_object *member(json_object *obj, const char *key)
{
    // The result is borrowed from obj and must not be released. A null obj, an absent key and a
    // JSON null all give nullptr, so lookups can be chained without a check between them.
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}

// Verdicts are members whose value is null: {"drop": null}.
bool has(json_object *obj, const char *key)
{
    // A null third argument asks only whether the key is present; member() could not tell {"drop":
    // null} from a missing key.
    return json_object_is_type(obj, json_type_object) &&
           json_object_object_get_ex(obj, key, nullptr);
}

// Whether the right side of a match takes port: a number, a set of
// numbers and ranges, or a range.
bool takes_port(json_object *right, int port)
{
    if (json_object_is_type(right, json_type_int))
        return json_object_get_int(right) == port;
    if (json_object *range = member(right, "range");
        range != nullptr && json_object_array_length(range) == 2)
        return json_object_get_int(json_object_array_get_idx(range, 0)) <= port &&
               port <= json_object_get_int(json_object_array_get_idx(range, 1));
    // Elements go back through this function, since a set mixes numbers and ranges. For {"set":
    // [53, {"range": [5000, 5010]}]} and port 5004, 53 fails, then 5000 <= 5004 <= 5010 succeeds.
    // A bare array is treated as a set too.
    json_object *set = member(right, "set");
    if (set == nullptr && json_object_is_type(right, json_type_array))
        set = right;
    if (set != nullptr)
        for (std::size_t i = 0; i < json_object_array_length(set); ++i)
            if (takes_port(json_object_array_get_idx(set, i), port))
                return true;
    return false;
}

// Whether the expressions of one rule drop or reject UDP datagrams to
// port: a drop or reject verdict and a destination port match that takes
// it, with no protocol other than UDP named.
bool rule_drops(json_object *exprs, int port)
{
    // The verdict and the port match are separate expressions of one rule, so both are remembered
    // until the loop ends.
    bool verdict = false;
    bool port_match = false;
    for (std::size_t i = 0; i < json_object_array_length(exprs); ++i) {
        json_object *e = json_object_array_get_idx(exprs, i);
        if (has(e, "drop") || has(e, "reject"))
            verdict = true;
        json_object *match = member(e, "match");
        if (match == nullptr)
            continue;
        json_object *op = member(match, "op");
        bool negated = op != nullptr && std::strcmp(json_object_get_string(op), "!=") == 0;
        json_object *payload = member(member(match, "left"), "payload");
        json_object *field = member(payload, "field");
        json_object *proto = member(payload, "protocol");
        if (field != nullptr && std::strcmp(json_object_get_string(field), "dport") == 0) {
            std::string p = proto != nullptr ? json_object_get_string(proto) : "";
            // "th" is nft's generic transport header, whose ports cover UDP as well. A payload
            // without a protocol leaves p empty and rules the rule out.
            if (p != "udp" && p != "th")
                return false;
            // Equality means that the match fails for this port. With "dport != 5000", port 5000
            // gives true == true and the rule is out; port 6000 gives false == true and the scan
            // goes on.
            if (takes_port(member(match, "right"), port) == negated)
                return false;
            port_match = true;
        }
    }
    return verdict && port_match;
}

std::string text_of(json_object *rule, const char *what)
{
    json_object *v = member(rule, what);
    // json_object_get_string also renders numbers, which the integer rule handle needs. Its buffer
    // belongs to v, so the text is copied into the returned string.
    return v != nullptr ? json_object_get_string(v) : "?";
}

} // namespace

FirewallReport nft_rules_in(const std::string &json, int port)
{
    FirewallReport r;
    r.tool = "nftables";
    // doc owns the whole tree that the pointers below borrow from, so it has to live until the
    // loop is done; the report holds only copied strings.
    auto doc = zorv::Json::parse(json);
    json_object *items = doc ? member(doc->get(), "nftables") : nullptr;
    if (items == nullptr || !json_object_is_type(items, json_type_array)) {
        r.why_not = "its output is not the JSON it should be";
        return r;
    }
    r.read = true;
    for (std::size_t i = 0; i < json_object_array_length(items); ++i) {
        json_object *item = json_object_array_get_idx(items, i);
        if (json_object *rule = member(item, "rule")) {
            json_object *exprs = member(rule, "expr");
            if (exprs != nullptr && rule_drops(exprs, port))
                r.drops.push_back("table " + text_of(rule, "family") + " " +
                                  text_of(rule, "table") + ", chain " + text_of(rule, "chain") +
                                  ", rule handle " + text_of(rule, "handle"));
        } else if (json_object *chain = member(item, "chain")) {
            // Only base chains carry a hook and a policy; others are passed over. A drop policy
            // goes into notes, not drops, because an accept rule can still let the port through.
            json_object *hook = member(chain, "hook");
            json_object *policy = member(chain, "policy");
            if (hook != nullptr && policy != nullptr &&
                std::strcmp(json_object_get_string(hook), "input") == 0 &&
                std::strcmp(json_object_get_string(policy), "drop") == 0)
                r.notes.push_back("input chain " + text_of(chain, "name") + " of table " +
                                  text_of(chain, "family") + " " + text_of(chain, "table") +
                                  " drops by policy: a rule must accept UDP port " +
                                  std::to_string(port));
        }
    }
    return r;
}

FirewallReport nft_rules_for(int port)
{
    std::string why;
    auto out = run_program({"nft", "-j", "list", "ruleset"}, &why);
    if (!out) {
        FirewallReport r;
        r.tool = "nftables";
        r.why_not = "nft: " + why;
        return r;
    }
    return nft_rules_in(*out, port);
}

FirewallReport iptables_rules_in(const std::string &saved, int port, const std::string &tool)
{
    FirewallReport r;
    r.tool = tool;
    r.read = true;
    std::istringstream in(saved);
    std::string line;
    std::string table;
    std::string p = std::to_string(port);
    while (std::getline(in, line)) {
        // A line such as "*filter" opens a table, and the name holds for the -A lines that follow
        // until the next such line.
        if (line.rfind('*', 0) == 0)
            table = line.substr(1);
        if (line.rfind("-A ", 0) != 0)
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        bool udp = false;
        bool port_taken = false;
        bool verdict = false;
        // The loop stops one word early because each option is read together with the word after
        // it.
        for (std::size_t i = 0; i + 1 < w.size(); ++i) {
            if (w[i] == "-p" && w[i + 1] == "udp")
                udp = true;
            if (w[i] == "--dport" || w[i] == "--dports") {
                std::string list = w[i + 1];
                // For "53,5000:5010" and port 5004, the first item is "53" and at moves to 3; the
                // second has a colon and 5000 <= 5004 <= 5010 holds. With no comma left, comma
                // becomes the size, 12, so at becomes 13 and the loop ends.
                for (std::size_t at = 0; at <= list.size();) {
                    std::size_t comma = std::min(list.find(',', at), list.size());
                    std::string item = list.substr(at, comma - at);
                    std::size_t colon = item.find(':');
                    if (item == p ||
                        (colon != std::string::npos &&
                         std::strtol(item.substr(0, colon).c_str(), nullptr, 10) <= port &&
                         port <= std::strtol(item.substr(colon + 1).c_str(), nullptr, 10)))
                        port_taken = true;
                    at = comma + 1;
                }
            }
            if (w[i] == "-j" && (w[i + 1] == "DROP" || w[i + 1] == "REJECT"))
                verdict = true;
        }
        if (udp && port_taken && verdict)
            r.drops.push_back("table " + table + ": " + line);
    }
    return r;
}

FirewallReport iptables_rules_for(int port, bool ipv6)
{
    std::string tool = ipv6 ? "ip6tables" : "iptables";
    std::string why;
    auto out = run_program({tool + "-save"}, &why);
    // A failed run must return here: the parser sets read for whatever text it gets, even an empty
    // one.
    if (!out) {
        FirewallReport r;
        r.tool = tool;
        r.why_not = tool + "-save: " + why;
        return r;
    }
    return iptables_rules_in(*out, port, tool);
}

} // namespace zorvtool
