// SPDX-License-Identifier: MIT
// keys.cpp - key files, pass phrases, random keys and addresses; keygen.
#include "keys.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include <nettle/base16.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common.hpp"

namespace zorvtool {

namespace {

// A secret file that others may read is worth a word, not a refusal.
void warn_if_exposed(const std::string &path)
{
    struct stat st {};
    // Only the read bits count: mode 0640 warns, 0600 does not. A failed stat is passed over, as
    // the warning is only advice.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        warn(path + " is readable by group or others; chmod 600 it");
}

// The contents of a secret file, with the permission warning.
std::string read_secret(const std::string &path, const char *what)
{
    std::string error;
    std::optional<std::string> text = read_file(path, &error);
    if (!text)
        usage_error(std::string(what) + " " + path + ": " + error);
    warn_if_exposed(path);
    return *text;
}

// Removes one line ending, "\n" or "\r\n", and the order matters because '\r' comes to the end
// only once '\n' is gone. "abc\n\n" keeps its first newline.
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
    // The cast matters: isxdigit is undefined for a negative char other than EOF.
    return text.size() == 2 * sizeof(zorv::Key) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

} // namespace

zorv::Key read_key_file(const std::string &path)
{
    std::string text = read_secret(path, "key file");
    drop_newline(text);
    zorv::Key key{};
    base16_decode_ctx ctx;
    base16_decode_init(&ctx);
    std::size_t len = key.size();
    // is_key_hex has to come first: by fixing the length at 64 digits it keeps the decoder from
    // writing past the end of key. The decoder's own results and the decoded length are checked
    // after it.
    if (!is_key_hex(text) ||
        base16_decode_update(&ctx, &len, key.data(), text.size(), text.data()) != 1 ||
        base16_decode_final(&ctx) != 1 || len != key.size())
        usage_error("key file " + path + ": expected 64 hex digits");
    return key;
}

std::string read_passphrase_file(const std::string &path)
{
    std::string text = read_secret(path, "pass-phrase file");
    drop_newline(text);
    return text;
}

std::string read_passphrase_stdin()
{
    std::string phrase;
    if (isatty(STDIN_FILENO)) {
        termios saved{};
        // Remembers whether the settings could be read, since only then is there something to
        // restore after the input.
        bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
        if (quiet) {
            termios noecho = saved;
            noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // Still echoes the newline with ECHO off, so that later output does not start on the
            // prompt's line.
            noecho.c_lflag |= ECHONL;
            // TCSAFLUSH also discards input typed before the prompt, which had been echoed.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &noecho);
        }
        // The prompt goes to stderr because keygen prints the key on stdout, which may be
        // redirected.
        std::fputs("Pass phrase: ", stderr);
        std::fflush(stderr);
        std::getline(std::cin, phrase);
        if (quiet)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    } else {
        // Unlike the terminal branch, which stops at the first newline, this keeps inner newlines
        // as part of the phrase.
        phrase.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    drop_newline(phrase);
    return phrase;
}

zorv::Key key_from_passphrase(const std::string &phrase)
{
    if (phrase.empty())
        usage_error("the pass phrase is empty");
    // derive_key receives a C string, which ends at the first NUL: "ab", NUL, "cd" would give the
    // same key as "ab".
    if (phrase.find('\0') != std::string::npos)
        usage_error("the pass phrase holds a NUL byte");
    auto key = zorv::derive_key(phrase.c_str());
    if (!key)
        runtime_error("the key derivation failed");
    return *key;
}

std::string key_hex(const zorv::Key &key)
{
    // The length is two digits per key byte; the encoder adds no terminator, and the string needs
    // none.
    std::string out(BASE16_ENCODE_LENGTH(key.size()), '\0');
    base16_encode_update(out.data(), key.size(), key.data());
    return out;
}

void fill_random(void *buf, std::size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // advances by what arrived and retries on EINTR; other errors end in runtime_error.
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
    unsigned char b[16];
    fill_random(b, sizeof b);
    // Puts the version, 4, in the high half of the byte: 0xff becomes 0x4f.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // Sets the top two bits to 10, so 0xff becomes 0xbf and 0x00 becomes 0x80; the digit printed
    // here is 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the NUL.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

void register_keygen(CLI::App &app, int &status)
{
    auto *cmd = app.add_subcommand("keygen", "Derive the bus key from a pass phrase and print it");
    // Shared with the callback, which runs during parsing, after this function has returned; a
    // local string would be gone by then. status is held by reference and must outlive the parse
    // too.
    auto path = std::make_shared<std::string>();
    cmd->add_option("--passphrase-file", *path,
                    "File holding the pass phrase (default: read it from standard input)");
    cmd->callback([path, &status] {
        std::string phrase = path->empty() ? read_passphrase_stdin() : read_passphrase_file(*path);
        std::printf("%s\n", key_hex(key_from_passphrase(phrase)).c_str());
        status = 0;
    });
}

} // namespace zorvtool
