// SPDX-License-Identifier: MIT
// completion.cpp - the completion subcommand: bash and zsh completion
// scripts written from the parser's own tables of commands and options,
// so that they list what the tool takes and nothing else. The build
// writes them for the package; `source <(zorv completion bash)` works too.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "subcommands.hpp"

namespace zorvtool {

namespace {

// What the value of an option is, for what a shell offers there.
enum class Value { kNone, kFile, kInterface, kCipher, kOther };

// The names keep their dashes, so both printers copy them into the scripts as the user types them.
// The value kind belongs to the option as a whole and holds for each of its spellings.
struct OptionEntry {
    std::vector<std::string> names; // "-k", "--key-file"
    std::string description;
    Value value = Value::kNone;
};

struct CommandEntry {
    std::string name;
    std::string description;
    std::vector<OptionEntry> options;
    bool file_argument = false;    // a positional FILE (record, replay)
    bool command_argument = false; // the rest is a command (sandbox)
};

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// The first test that fits wins: a flag, then a file, then the two special names. An option named
// key-file ends in "-file" and so becomes kFile even when its type name doesn't start with FILE.
Value value_of(const CLI::Option &opt)
{
    // A flag expects no value.
    if (opt.get_expected_max() == 0)
        return Value::kNone;
    std::string type = opt.get_type_name();
    // CLI11 gives long names without dashes. Just the first one is looked at; an option with short
    // names alone gets an empty name here and can be told as a file by its type only.
    std::string name = opt.get_lnames().empty() ? "" : opt.get_lnames().front();
    // The size test must come before compare: for a shorter name size() - 5 would wrap around, and
    // compare throws when its start lies past the end.
    if (starts_with(type, "FILE") || name == "config" || name == "cafile" || name == "cert" ||
        name == "cert-key" || (name.size() > 5 && name.compare(name.size() - 5, 5, "-file") == 0))
        return Value::kFile;
    if (name == "interface")
        return Value::kInterface;
    if (name == "cipher")
        return Value::kCipher;
    // Kept apart from kNone: the option still takes the next word, though there is nothing to
    // suggest for it.
    return Value::kOther;
}

std::vector<CommandEntry> commands_of(const CLI::App &app)
{
    std::vector<CommandEntry> out;
    // The empty filter asks CLI11 for all registered subcommands; the overload without an argument
    // gives just those parsed on this command line.
    for (const CLI::App *sub : app.get_subcommands({})) {
        CommandEntry c{sub->get_name(), sub->get_description(), {}, false, false};
        c.command_argument = sub->get_prefix_command();
        for (const CLI::Option *opt : sub->get_options()) {
            // An option that has dashed names besides its positional one is not skipped and stays
            // in the option list.
            if (opt->get_positional() && !opt->nonpositional()) {
                // The "or" keeps a FILE seen earlier when a later positional has another type. A
                // positional of another type, such as the SHELL of completion itself, sets
                // nothing.
                c.file_argument = c.file_argument || starts_with(opt->get_type_name(), "FILE");
                continue;
            }
            OptionEntry e;
            for (const std::string &s : opt->get_snames())
                e.names.push_back("-" + s);
            for (const std::string &l : opt->get_lnames())
                e.names.push_back("--" + l);
            e.description = opt->get_description();
            e.value = value_of(*opt);
            c.options.push_back(std::move(e));
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

// The names of a command's options whose value is of that kind.
std::string names_with(const CommandEntry &c, Value v)
{
    // Every spelling goes in, since the bash script compares the previous word with this list and
    // the user may have typed either form.
    std::vector<std::string> names;
    for (const OptionEntry &o : c.options)
        if (o.value == v)
            names.insert(names.end(), o.names.begin(), o.names.end());
    return joined(names);
}

void print_bash(const std::vector<CommandEntry> &commands)
{
    std::vector<std::string> names;
    for (const CommandEntry &c : commands)
        names.push_back(c.name);
    // The loop stops before the word under the cursor, so a half-typed command is still completed
    // as a command. It leaves i at the command's index, which the last part of the script uses.
    // The four global options are literal text here, as commands_of reads the subcommands alone.
    // This is a printf format: a literal percent sign would have to be doubled.
    std::printf("# bash completion for zorv; written by `zorv completion bash` from the\n"
                "# tool's own tables of commands and options.\n"
                "_zorv() {\n"
                "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                "    local cmd=\"\" i\n"
                "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                "        case ${COMP_WORDS[i]} in -*) ;; *) cmd=${COMP_WORDS[i]}; break ;; "
                "esac\n"
                "    done\n"
                "    if [[ -z $cmd ]]; then\n"
                "        mapfile -t COMPREPLY < <(compgen -W \"%s -h --help -V --version\" -- "
                "\"$cur\")\n"
                "        return\n"
                "    fi\n"
                "    local opts=\"\" files=\"\" ifaces=\"\" ciphers=\"\" values=\"\" args=\"\"\n"
                "    case $cmd in\n",
                joined(names).c_str());
    for (const CommandEntry &c : commands) {
        std::vector<std::string> all;
        for (const OptionEntry &o : c.options)
            all.insert(all.end(), o.names.begin(), o.names.end());
        // Flags show up in opts alone; an option with a value is also in one of the four lists by
        // kind. A command that has both kinds of positional is written as "command".
        std::printf("    %s)\n        opts=\"%s\"\n        files=\"%s\"\n        ifaces=\"%s\"\n"
                    "        ciphers=\"%s\"\n        values=\"%s\"\n        args=\"%s\" ;;\n",
                    c.name.c_str(), joined(all).c_str(), names_with(c, Value::kFile).c_str(),
                    names_with(c, Value::kInterface).c_str(), names_with(c, Value::kCipher).c_str(),
                    names_with(c, Value::kOther).c_str(),
                    c.command_argument ? "command"
                    : c.file_argument  ? "file"
                                       : "");
    }
    // The order of tests matters. In `zorv sandbox ls <TAB>` i is 1 and the cursor is at word 3,
    // past i + 1, and word 2 has no dash, so nothing is offered for the inner command's arguments.
    // The previous word is tested before the current one, so that an option's value is not
    // completed as an option even if it starts with a dash. The spaces around both sides force
    // whole-word matches: without them -k would be found inside --key-file.
    std::printf(
        "    *) return ;;\n"
        "    esac\n"
        "    if [[ $args == command && $COMP_CWORD -gt $((i + 1)) && ${COMP_WORDS[i+1]} != -* "
        "]]; then\n"
        "        return\n"
        "    fi\n"
        "    if [[ \" $files \" == *\" $prev \"* ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
        "    elif [[ \" $ifaces \" == *\" $prev \"* ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -W \"$(ls /sys/class/net 2>/dev/null)\" -- "
        "\"$cur\")\n"
        "    elif [[ \" $ciphers \" == *\" $prev \"* ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -W \"none hmac-sha256\" -- \"$cur\")\n"
        "    elif [[ \" $values \" == *\" $prev \"* ]]; then\n"
        "        COMPREPLY=()\n"
        "    elif [[ $cur == -* ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -W \"$opts\" -- \"$cur\")\n"
        "    elif [[ $args == file ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
        "    elif [[ $args == command ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -c -- \"$cur\")\n"
        "    fi\n"
        "}\n"
        "complete -F _zorv -o filenames zorv\n");
}

// Text for a zsh spec inside single quotes and brackets.
std::string zsh_text(const std::string &text)
{
    // A single quote can't be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens it again: device's becomes device'\''s. Brackets get a backslash
    // because a bare ] would end the description early, and a backslash is doubled to stay
    // literal.
    std::string out;
    for (char ch : text) {
        if (ch == '\'')
            out += "'\\''";
        else if (ch == '[' || ch == ']' || ch == '\\')
            out += std::string("\\") + ch;
        else
            out += ch;
    }
    return out;
}

std::string zsh_action(Value v)
{
    // The result follows the closing bracket of an _arguments spec as ":message:action". The lone
    // space as action for kOther means that a value is required but has no matches; the empty
    // string for kNone makes the option take no value. A new kind needs a case here, or it would
    // be written as a flag.
    switch (v) {
    case Value::kFile:
        return ":file:_files";
    case Value::kInterface:
        return ":interface:_net_interfaces";
    case Value::kCipher:
        return ":cipher:(none hmac-sha256)";
    case Value::kOther:
        return ":value: ";
    case Value::kNone:
        break;
    }
    return "";
}

void print_zsh(const std::vector<CommandEntry> &commands)
{
    std::printf("#compdef zorv\n"
                "# zsh completion for zorv; written by `zorv completion zsh` from the\n"
                "# tool's own tables of commands and options.\n"
                "_zorv() {\n"
                "    local -a commands\n"
                "    commands=(\n");
    for (const CommandEntry &c : commands)
        std::printf("        '%s:%s'\n", c.name.c_str(), zsh_text(c.description).c_str());
    // Here the command has to be the second word. Shifting it to the front and lowering CURRENT
    // with it makes _arguments see the subcommand as the command: for `zorv replay f`, CURRENT
    // goes from 3 to 2, and f is argument 1.
    std::printf("    )\n"
                "    if (( CURRENT == 2 )); then\n"
                "        _describe -t commands 'zorv command' commands\n"
                "        return\n"
                "    fi\n"
                "    local cmd=$words[2]\n"
                "    shift words\n"
                "    (( CURRENT-- ))\n"
                "    case $cmd in\n");
    for (const CommandEntry &c : commands) {
        // No newline yet: each spec below begins with the backslash and newline that continue this
        // line, so a command without options still ends cleanly at the ";;".
        std::printf("    %s)\n        _arguments -s", c.name.c_str());
        for (const OptionEntry &o : c.options) {
            // The closing bracket is added here and the opening one by the printf calls below, so
            // the two must change together.
            std::string spec = zsh_text(o.description) + "]" + zsh_action(o.value);
            if (o.names.size() == 1) {
                std::printf(" \\\n            '%s[%s'", o.names[0].c_str(), spec.c_str());
            } else {
                // For -k and --key-file this gives '(-k --key-file)'{-k,--key-file}'[...'. The
                // braces stay outside the quotes so that zsh expands them into one spec per name;
                // the list in parentheses stops it from offering one name once the other is there.
                std::string group = "(" + joined(o.names) + ")";
                std::string braces;
                for (const std::string &n : o.names)
                    braces += (braces.empty() ? "" : ",") + n;
                std::printf(" \\\n            '%s'{%s}'[%s'", group.c_str(), braces.c_str(),
                            spec.c_str());
            }
        }
        if (c.file_argument)
            std::printf(" \\\n            '1:file:_files'");
        // The double colon narrows words and CURRENT to the remaining arguments, so _normal
        // completes them as a command line of their own.
        if (c.command_argument)
            std::printf(" \\\n            '*::command:_normal'");
        std::printf(" ;;\n");
    }
    std::printf("    esac\n"
                "}\n"
                "_zorv \"$@\"\n");
}

} // namespace

void register_completion(CLI::App &app, int &status)
{
    // CLI11 writes the parsed value through a reference after this function has returned; the
    // callback's copy of the pointer keeps the string alive until then.
    auto shell = std::make_shared<std::string>();
    auto *cmd =
        app.add_subcommand("completion", "Print the bash or zsh completion script of the tool");
    // The check lets just these two words through, which is why the callback can treat whatever
    // isn't bash as zsh.
    cmd->add_option("shell", *shell, "bash or zsh")
        ->type_name("SHELL")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh"}));
    const CLI::App *root = &app;
    // The tables are read when the callback runs, not here, so commands registered after this one
    // are listed too. Both app and status are held by address and must outlive the parse.
    cmd->callback([shell, root, &status] {
        std::vector<CommandEntry> commands = commands_of(*root);
        if (*shell == "bash")
            print_bash(commands);
        else
            print_zsh(commands);
        status = 0;
    });
}

} // namespace zorvtool
