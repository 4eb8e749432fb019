// SPDX-License-Identifier: MIT
// firewall.cpp - which firewall rules drop a UDP port.
#include "firewall.hpp"

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include "zorv.hpp"

extern char **environ;

namespace zorvtool {

namespace {

// Runs argv (found on PATH) with its standard output captured and its
// standard error thrown away; nullopt with *why set when it cannot run or
// fails.
std::optional<std::string> run_program(const std::vector<std::string> &argv, std::string *why)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        *why = rc == ENOENT ? "not installed" : std::strerror(rc);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "it failed (reading the rules needs root)";
        return std::nullopt;
    }
    return text;
}

json_object *member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}

// Verdicts are members whose value is null: {"drop": null}.
bool has(json_object *obj, const char *key)
{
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
    json_object *set = member(right, "set");
    if (set == nullptr && json_object_is_type(right, json_type_array))
        set = right;
    if (set != nullptr)
        for (std::size_t i = 0; i < json_object_array_length(set); ++i)
            if (takes_port(json_object_array_get_idx(set, i), port))
                return true;
    return false;
}

// What the right side of a match names as text ("udp"), or "".
std::string text_right(json_object *match)
{
    json_object *right = member(match, "right");
    return right != nullptr && json_object_is_type(right, json_type_string)
               ? json_object_get_string(right)
               : "";
}

// What one rule drops or rejects of the UDP datagrams to port: kNone, the
// port (a destination port match that takes it, with no protocol other
// than UDP named), or, where a rule names no port, all UDP (a protocol
// match of UDP alone) or everything (no match at all, but of the
// interface). A rule with any other match (an address, a state, a mark)
// is left alone: it drops some of the traffic, and the self-test tells
// whether the bus's is among it.
enum class Drops { kNone, kPort, kAllUdp, kAll };

Drops rule_drops(json_object *exprs, int port)
{
    bool verdict = false;
    bool port_match = false;
    bool udp = false;
    bool other = false;
    for (std::size_t i = 0; i < json_object_array_length(exprs); ++i) {
        json_object *e = json_object_array_get_idx(exprs, i);
        if (has(e, "drop") || has(e, "reject"))
            verdict = true;
        json_object *match = member(e, "match");
        if (match == nullptr) {
            // Counters, logs and comments change nothing of what is dropped.
            if (!has(e, "counter") && !has(e, "log") && !has(e, "drop") && !has(e, "reject"))
                other = true;
            continue;
        }
        json_object *op = member(match, "op");
        bool negated = op != nullptr && std::strcmp(json_object_get_string(op), "!=") == 0;
        json_object *left = member(match, "left");
        json_object *payload = member(left, "payload");
        json_object *field = member(payload, "field");
        json_object *proto = member(payload, "protocol");
        json_object *meta = member(member(left, "meta"), "key");
        std::string key = meta != nullptr ? json_object_get_string(meta) : "";
        if (field != nullptr && std::strcmp(json_object_get_string(field), "dport") == 0) {
            std::string p = proto != nullptr ? json_object_get_string(proto) : "";
            if (p != "udp" && p != "th")
                return Drops::kNone;
            if (takes_port(member(match, "right"), port) == negated)
                return Drops::kNone;
            port_match = true;
        } else if (!negated && (key == "l4proto" || key == "protocol" ||
                                (field != nullptr && proto != nullptr &&
                                 (std::strcmp(json_object_get_string(field), "protocol") == 0 ||
                                  std::strcmp(json_object_get_string(field), "nexthdr") == 0)))) {
            if (text_right(match) != "udp")
                return Drops::kNone;
            udp = true;
        } else if (key != "iifname" && key != "oifname" && key != "iif" && key != "oif") {
            other = true;
        }
    }
    if (!verdict)
        return Drops::kNone;
    if (port_match)
        return Drops::kPort;
    if (other)
        return Drops::kNone;
    return udp ? Drops::kAllUdp : Drops::kAll;
}

// What a broad drop is said to drop, by the chain's hook.
std::string scope_of(Drops d, const std::string &hook)
{
    if (d == Drops::kAllUdp)
        return "all UDP";
    return hook == "output" ? "all output" : "all input";
}

bool broad_hook(const std::string &hook)
{
    return hook == "input" || hook == "prerouting" || hook == "output";
}

// Whether an iptables port list ("7477", "7000:8000", "53,7477") takes port.
bool list_takes(const std::string &list, int port)
{
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        std::size_t colon = item.find(':');
        if (item == std::to_string(port) ||
            (colon != std::string::npos &&
             std::strtol(item.substr(0, colon).c_str(), nullptr, 10) <= port &&
             port <= std::strtol(item.substr(colon + 1).c_str(), nullptr, 10)))
            return true;
        at = comma + 1;
    }
    return false;
}

std::string text_of(json_object *rule, const char *what)
{
    json_object *v = member(rule, what);
    return v != nullptr ? json_object_get_string(v) : "?";
}

} // namespace

FirewallReport nft_rules_in(const std::string &json, int port)
{
    FirewallReport r;
    r.tool = "nftables";
    auto doc = zorv::Json::parse(json);
    json_object *items = doc ? member(doc->get(), "nftables") : nullptr;
    if (items == nullptr || !json_object_is_type(items, json_type_array)) {
        r.why_not = "its output is not the JSON it should be";
        return r;
    }
    r.read = true;
    // The hook of each base chain, by family, table and name: nft lists the
    // chains before their rules.
    std::map<std::string, std::string> hooks;
    auto chain_id = [](json_object *o, const char *name_key) {
        return text_of(o, "family") + " " + text_of(o, "table") + " " + text_of(o, name_key);
    };
    for (std::size_t i = 0; i < json_object_array_length(items); ++i) {
        json_object *item = json_object_array_get_idx(items, i);
        if (json_object *rule = member(item, "rule")) {
            json_object *exprs = member(rule, "expr");
            Drops d = exprs != nullptr && json_object_is_type(exprs, json_type_array)
                          ? rule_drops(exprs, port)
                          : Drops::kNone;
            auto hook = hooks.find(chain_id(rule, "chain"));
            if (d != Drops::kPort &&
                (d == Drops::kNone || hook == hooks.end() || !broad_hook(hook->second)))
                continue;
            r.drops.push_back({"table " + text_of(rule, "family") + " " + text_of(rule, "table") +
                                   ", chain " + text_of(rule, "chain") + ", rule handle " +
                                   text_of(rule, "handle"),
                               d == Drops::kPort ? "" : scope_of(d, hook->second)});
        } else if (json_object *chain = member(item, "chain")) {
            if (json_object *h = member(chain, "hook"))
                hooks[chain_id(chain, "name")] = json_object_get_string(h);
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
    while (std::getline(in, line)) {
        if (line.rfind('*', 0) == 0)
            table = line.substr(1);
        if (line.rfind("-A ", 0) != 0)
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        bool udp = false;
        bool other_protocol = false;
        bool port_given = false;
        bool port_taken = false;
        bool verdict = false;
        // Any match but the protocol's, the port's and the interfaces'
        // makes a rule that names no port drop only some of the traffic.
        bool other = false;
        for (std::size_t i = 1; i + 1 < w.size(); ++i) {
            const std::string &opt = w[i];
            const std::string &arg = w[i + 1];
            if (opt == "-p") {
                udp = arg == "udp";
                other_protocol = !udp && arg != "all";
            } else if (opt == "--dport" || opt == "--dports") {
                port_given = true;
                port_taken = port_taken || list_takes(arg, port);
            } else if (opt == "-j") {
                verdict = arg == "DROP" || arg == "REJECT";
            } else if (opt == "-m") {
                other = other || (arg != "udp" && arg != "multiport" && arg != "comment");
            } else if (opt == "-i" || opt == "-o" || opt == "--comment") {
            } else if (opt.rfind('-', 0) == 0) {
                other = true;
            } else {
                continue;
            }
            ++i;
        }
        if (!verdict || other_protocol)
            continue;
        std::string chain = w.size() > 1 ? w[1] : "";
        if (udp && port_given && port_taken)
            r.drops.push_back({"table " + table + ": " + line, ""});
        else if (!port_given && !other &&
                 (chain == "INPUT" || chain == "PREROUTING" || chain == "OUTPUT"))
            r.drops.push_back({"table " + table + ": " + line, udp                 ? "all UDP"
                                                               : chain == "OUTPUT" ? "all output"
                                                                                   : "all input"});
    }
    return r;
}

FirewallReport iptables_rules_for(int port, bool ipv6)
{
    std::string tool = ipv6 ? "ip6tables" : "iptables";
    std::string why;
    auto out = run_program({tool + "-save"}, &why);
    if (!out) {
        FirewallReport r;
        r.tool = tool;
        r.why_not = tool + "-save: " + why;
        return r;
    }
    return iptables_rules_in(*out, port, tool);
}

} // namespace zorvtool
