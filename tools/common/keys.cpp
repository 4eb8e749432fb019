// SPDX-License-Identifier: MIT
// keys.cpp - key files, pass phrases, random keys and addresses.
#include "keys.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <nettle/base16.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "common.hpp"

namespace zorvtool {

namespace {

// A key file holds 64 digits and a newline; a pass phrase is a line. Far
// more than either, so that /dev/zero or a wrong path gives a clear error.
constexpr std::size_t kSecretFileLimit = 4096;

// A secret file that others may read is worth a word, not a refusal.
void warn_if_exposed(const std::string &path, bool quiet)
{
    struct stat st {};
    if (!quiet && path != "-" && stat(path.c_str(), &st) == 0 &&
        (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        warn(path + " is readable by group or others; chmod 600 it");
}

// The contents of a secret file, with the permission warning.
std::string read_secret(const std::string &path, const char *what, bool quiet)
{
    std::string error;
    std::optional<std::string> text = read_file(path, kSecretFileLimit, &error);
    if (!text)
        usage_error(std::string(what) + " " + path + ": " + error);
    warn_if_exposed(path, quiet);
    return *text;
}

void drop_newline(std::string &text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
}

// Exactly 64 hex digits of either case. Nettle's decoder would skip white
// space inside the text, which a key file must not hold.
bool is_key_hex(const std::string &text)
{
    return text.size() == 2 * sizeof(zorv::Key) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The terminal's settings while the echo is off, put back by the signal
// handler too: a pass-phrase prompt ended by ^C must not leave the shell
// without echo.
termios saved_terminal;

extern "C" void restore_echo_and_die(int sig)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Echo off on the terminal for as long as it lives.
class NoEcho {
public:
    NoEcho()
    {
        if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return;
        active_ = true;
        struct sigaction act {};
        act.sa_handler = restore_echo_and_die;
        sigemptyset(&act.sa_mask);
        sigaction(SIGINT, &act, &old_int_);
        sigaction(SIGTERM, &act, &old_term_);
        termios noecho = saved_terminal;
        noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        noecho.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &noecho);
    }
    ~NoEcho()
    {
        if (!active_)
            return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    bool active_ = false;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// One line from the terminal after a prompt on stderr, read byte by byte
// so that nothing past the newline is taken.
std::string prompted_line(const char *prompt)
{
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    std::string line;
    char c;
    ssize_t n;
    while ((n = read(STDIN_FILENO, &c, 1)) != 0 && line.size() <= kSecretFileLimit) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || c == '\n')
            break;
        line += c;
    }
    if (line.size() > kSecretFileLimit)
        usage_error("the pass phrase is longer than " + std::to_string(kSecretFileLimit) +
                    " bytes");
    return line;
}

} // namespace

zorv::Key read_key_file(const std::string &path, bool quiet)
{
    // A key given where its file belongs would otherwise be "No such file".
    if (is_key_hex(path) && access(path.c_str(), F_OK) != 0)
        usage_error("--key-file takes the path of a file that holds the key, not the key "
                    "itself: write the 64 hex digits into a file of mode 0600 (zorv keygen -o "
                    "FILE) and give its path");
    std::string text = read_secret(path, "key file", quiet);
    drop_newline(text);
    zorv::Key key{};
    base16_decode_ctx ctx;
    base16_decode_init(&ctx);
    std::size_t len = key.size();
    if (!is_key_hex(text) ||
        base16_decode_update(&ctx, &len, key.data(), text.size(), text.data()) != 1 ||
        base16_decode_final(&ctx) != 1 || len != key.size())
        usage_error("key file " + path + ": expected 64 hex digits");
    return key;
}

std::string read_passphrase_file(const std::string &path, bool quiet)
{
    std::string text = read_secret(path, "pass-phrase file", quiet);
    drop_newline(text);
    return text;
}

std::string read_passphrase_stdin()
{
    if (isatty(STDIN_FILENO) == 0) {
        std::string phrase = read_secret("-", "standard input", true);
        drop_newline(phrase);
        return phrase;
    }
    std::string first;
    std::string second;
    {
        NoEcho no_echo;
        first = prompted_line("Pass phrase: ");
        second = prompted_line("Same pass phrase again: ");
    }
    if (first != second)
        usage_error("the two pass phrases differ");
    drop_newline(first);
    return first;
}

zorv::Key key_from_passphrase(const std::string &phrase)
{
    if (phrase.empty())
        usage_error("the pass phrase is empty");
    if (phrase.find('\0') != std::string::npos)
        usage_error("the pass phrase holds a NUL byte");
    auto key = zorv::derive_key(phrase.c_str());
    if (!key)
        runtime_error("the key derivation failed");
    return *key;
}

std::string key_hex(const zorv::Key &key)
{
    std::string out(BASE16_ENCODE_LENGTH(key.size()), '\0');
    base16_encode_update(out.data(), key.size(), key.data());
    return out;
}

void fill_random(void *buf, std::size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            runtime_error(std::string("getrandom: ") + std::strerror(errno));
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

zorv::Key random_key()
{
    zorv::Key key;
    fill_random(key.data(), key.size());
    return key;
}

std::string random_address()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[UUID_STR_LEN];
    uuid_unparse_lower(uuid, text);
    return text;
}

} // namespace zorvtool
