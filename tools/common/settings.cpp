// SPDX-License-Identifier: MIT
// settings.cpp - the tool's configuration files.
#include "settings.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "common.hpp"

namespace zorvtool {

namespace {

// A configuration is a few lines; anything much larger is not one.
constexpr std::size_t kMaxConfigFile = std::size_t{64} * 1024;

struct Line {
    std::string name;
    std::string value;
    std::string where; // "FILE:LINE"
};

std::string trimmed(std::string_view text)
{
    const char *space = " \t\r";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return "";
    std::size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

// The "name = value" lines of a file; nullopt when it does not exist and
// may be missing. Usage errors for what it cannot read or parse.
std::optional<std::vector<Line>> read_lines(const std::string &path, bool may_be_missing)
{
    // A file that is not there, or in a folder that this user may not
    // enter (a HOME of another user's), is none; one that is there must
    // be read.
    if (may_be_missing && access(path.c_str(), F_OK) != 0)
        return std::nullopt;
    std::string error;
    std::optional<std::string> text = read_file(path, kMaxConfigFile, &error);
    if (!text)
        usage_error("cannot read the configuration " + path + ": " + error);
    std::vector<Line> lines;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        std::string_view raw(text->data() + start, end - start);
        start = end + 1;
        ++number;
        std::string where = path + ":" + std::to_string(number);
        std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            usage_error(where + ": not a \"name = value\" line");
        Line l{trimmed(std::string_view(line).substr(0, equals)),
               trimmed(std::string_view(line).substr(equals + 1)), where};
        if (l.value.size() >= 2 && l.value.front() == '"' && l.value.back() == '"')
            l.value = l.value.substr(1, l.value.size() - 2);
        if (l.name.empty())
            usage_error(where + ": a value without a name");
        for (const Line &earlier : lines)
            if (earlier.name == l.name)
                usage_error(where + ": \"" + l.name + "\" again (first at " + earlier.where + ")");
        lines.push_back(std::move(l));
    }
    return lines;
}

bool is_bus_setting(const std::string &name)
{
    return std::any_of(std::begin(kBusSettings), std::end(kBusSettings),
                       [&](const char *s) { return name == s; });
}

std::string known_names(const CLI::App &cmd, bool bus_only)
{
    std::string names;
    if (bus_only) {
        for (const char *name : kBusSettings)
            names += (names.empty() ? "" : ", ") + std::string(name);
        return names;
    }
    for (const CLI::Option *opt : cmd.get_options()) {
        if (opt->get_lnames().empty())
            continue;
        const std::string &name = opt->get_lnames().front();
        if (name == "help" || name == "config" || name == "show-config")
            continue;
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

class Applier {
public:
    explicit Applier(CLI::App &cmd) : cmd_(cmd)
    {
        for (const CLI::Option *opt : cmd.get_options())
            if (opt->count() > 0 && !opt->get_lnames().empty())
                from_[opt->get_lnames().front()] = "command line";
    }

    // The lines of one file, for the options that nothing above it set.
    void apply(const std::vector<Line> &lines, bool bus_only)
    {
        for (const Line &line : lines) {
            if (bus_only && !is_bus_setting(line.name))
                usage_error(line.where + ": unknown setting \"" + line.name +
                            "\" (known: " + known_names(cmd_, true) + ")");
            CLI::Option *opt = find(line.name);
            if (opt == nullptr) {
                // A bus setting that this command does not take (--hops
                // for a listener) is left for the commands that do.
                if (bus_only)
                    continue;
                usage_error(line.where + ": unknown setting \"" + line.name +
                            "\" (known: " + known_names(cmd_, false) + ")");
            }
            if (!bus_only)
                own_.push_back(line.name);
            if (from_.count(line.name) != 0 || excluded(*opt))
                continue;
            set(*opt, line);
            from_[line.name] = line.where;
        }
    }

    std::vector<SettingSource> sources(bool own_file) const
    {
        std::vector<SettingSource> out;
        auto add = [&](const std::string &name) {
            if (std::any_of(out.begin(), out.end(), [&](const auto &s) { return s.name == name; }))
                return;
            auto it = from_.find(name);
            out.push_back({name, it == from_.end() ? "default" : it->second});
        };
        for (const char *name : kBusSettings)
            if (find(name) != nullptr)
                add(name);
        if (own_file)
            for (const std::string &name : own_)
                add(name);
        return out;
    }

private:
    CLI::Option *find(const std::string &name) const
    {
        if (name == "help" || name == "config" || name == "show-config")
            return nullptr;
        for (CLI::Option *opt : cmd_.get_options())
            for (const std::string &l : opt->get_lnames())
                if (l == name)
                    return opt;
        return nullptr;
    }

    // Whether an option that excludes this one is in force already (a
    // key file from a file beside a pass-phrase file on the line).
    bool excluded(const CLI::Option &opt) const
    {
        for (const CLI::Option *other : opt.get_excludes())
            if (!other->get_lnames().empty() && from_.count(other->get_lnames().front()) != 0)
                return true;
        return false;
    }

    static void set(CLI::Option &opt, const Line &line)
    {
        try {
            if (opt.get_type_size() == 0) {
                // A flag: true or false.
                if (line.value != "true" && line.value != "false")
                    usage_error(line.where + ": \"" + line.name + "\" is true or false");
                opt.add_result(line.value);
            } else {
                opt.add_result(line.value);
            }
            opt.run_callback();
        } catch (const CLI::ParseError &e) {
            usage_error(line.where + ": " + e.what());
        }
    }

    CLI::App &cmd_;
    std::map<std::string, std::string> from_;
    std::vector<std::string> own_;
};

} // namespace

std::string system_config_path()
{
    if (const char *path = std::getenv("ZORV_SYSTEM_CONFIG"))
        return path;
    return "/etc/zorv/zorv.conf";
}

std::string user_config_path()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/zorv/zorv.conf";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/zorv/zorv.conf";
    return "";
}

std::vector<SettingSource> apply_settings(CLI::App &cmd, const std::string &own_file)
{
    Applier applier(cmd);
    if (!own_file.empty())
        applier.apply(*read_lines(own_file, false), false);
    for (const std::string &path : {user_config_path(), system_config_path()})
        if (!path.empty())
            if (auto lines = read_lines(path, true))
                applier.apply(*lines, true);
    return applier.sources(!own_file.empty());
}

void print_settings(const CLI::App &cmd, const std::vector<SettingSource> &sources)
{
    for (const SettingSource &s : sources) {
        const CLI::Option *opt = cmd.get_option_no_throw("--" + s.name);
        if (opt == nullptr)
            continue;
        std::string value;
        if (opt->count() > 0) {
            for (const std::string &r : opt->results())
                value += (value.empty() ? "" : ",") + r;
        } else {
            value = opt->get_default_str();
        }
        std::printf("%s = %s  (%s)\n", s.name.c_str(), value.c_str(), s.from.c_str());
    }
}

} // namespace zorvtool
