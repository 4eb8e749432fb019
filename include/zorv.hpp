// SPDX-License-Identifier: MIT
// zorv.hpp - a thin, header-only C++20 layer over zorv.h.
//
// Every operation forwards to the C interface; nothing here speaks the
// protocol by itself. The layer adds ownership: JSON handles that are
// released exactly once, a bus that closes its socket when it goes, a
// received message that owns its parsed JSON, and a device record that owns
// its strings.
//
// How the verbs fail, one rule for the layer: the join and the send each
// come in two forms with the same code. Bus::open and Bus::publish throw
// an Error (JoinError, SendError) that carries the library's code and the
// system's errno; Bus::join and Bus::send return nullopt or false instead
// and, given an Error to fill, fill it with the same code. The verbs that
// the library gives no code (the standard replies, the alive notification)
// return bool. Nothing else throws, except what the standard library
// throws when memory runs out.
//
// The thread rules of zorv.h hold: one bus, message, guard or device
// record is used by one thread at a time; different buses may be read from
// different threads at once. LogCapture changes the process-wide log sink.
#ifndef ZORV_HPP
#define ZORV_HPP

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <json-c/json_object.h>
#include <json-c/json_tokener.h>

#include "zorv.h"

namespace zorv {

// ---- Version -------------------------------------------------------------

// Zorv_version: the version of the library that runs, "MAJOR.MINOR.PATCH".
inline const char *version() noexcept { return Zorv_version(); }

// ---- JSON --------------------------------------------------------------

// Where and why a text failed to parse.
struct ParseError {
    std::string reason;     // the JSON library's description of the error
    std::size_t offset = 0; // byte offset where the parser stopped
};

namespace detail {

// Whether this json-c's strict parse refuses text that is not ASCII.
// json-c 0.18 (Debian 13's) tests each byte of a string against the
// control characters as a plain char in strict mode: where char is signed
// (x86 among others) every byte of a character past U+007F is taken for
// one, and a string holding an e with an acute accent, as its two bytes,
// is refused. Asked of the json-c that runs, once; when it cannot be
// asked, the answer is yes, as the way around (parse_strict) is right on
// any json-c.
inline bool strict_parse_refuses_non_ascii() noexcept
{
    static const bool refuses = [] {
        json_tokener *tok = json_tokener_new();
        if (tok == nullptr)
            return true;
        json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
        static constexpr char kText[] = "\"\xc3\xa9\"";
        json_object *value = json_tokener_parse_ex(tok, kText, sizeof kText - 1);
        bool refused = value == nullptr;
        json_object_put(value);
        json_tokener_free(tok);
        return refused;
    }();
    return refuses;
}

inline bool is_non_ascii(char c) noexcept { return static_cast<unsigned char>(c) > 0x7f; }

// Parses text with tok as strict JSON (json-c's JSON_TOKENER_STRICT);
// tok is left with the error and the end of the parse, as
// json_tokener_parse_ex leaves them. Where json-c's strict parse refuses
// what is not ASCII (work_around) and the text has bytes past 0x7f, the
// verdict is that of the strict parse of a copy with a 'z' for each of
// them: like them, a 'z' is taken only inside a string, as a character of
// it, and never completes an escape or its hex digits. The value is then
// json-c's lax parse of the text itself, which for a strict text is the
// same tree.
inline json_object *parse_strict(json_tokener *tok, std::string_view text,
                                 bool work_around = strict_parse_refuses_non_ascii())
{
    const int len = static_cast<int>(text.size());
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    if (!work_around || std::ranges::none_of(text, is_non_ascii))
        return json_tokener_parse_ex(tok, text.data(), len);
    std::string ascii(text);
    std::ranges::replace_if(ascii, is_non_ascii, 'z');
    json_object *checked = json_tokener_parse_ex(tok, ascii.data(), len);
    if (json_tokener_get_error(tok) != json_tokener_success)
        return checked;
    json_object_put(checked);
    json_tokener_reset(tok);
    json_tokener_set_flags(tok, 0);
    json_object *value = json_tokener_parse_ex(tok, text.data(), len);
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    return value;
}

} // namespace detail

// Owns one reference to a json-c value; releases it once, when it goes.
// Movable, not copyable. An empty handle holds nullptr.
class Json {
public:
    // An empty handle.
    Json() noexcept = default;
    // Takes over the reference that the caller holds on obj (may be null).
    static Json adopt(json_object *obj) noexcept { return Json(obj); }
    // Takes a reference of its own on obj, which stays the caller's too.
    static Json share(json_object *obj) noexcept { return Json(json_object_get(obj)); }
    // A new empty JSON object.
    static Json object() noexcept { return Json(json_object_new_object()); }
    // A new empty JSON array.
    static Json array() noexcept { return Json(json_object_new_array()); }
    // A new JSON string.
    static Json string(std::string_view text) noexcept
    {
        return Json(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    }

    // Parses one whole JSON text, strictly (no trailing commas, no single
    // quotes); anything but white space after the value is an error. On
    // failure fills *error (when given) and returns nullopt.
    // A text holding only "null" parses to an empty handle. Number texts
    // that json-c takes but JSON has not ("1.", "NaN") are kept as values
    // and written as standard JSON (Zorv_json_standardize).
    static std::optional<Json> parse(std::string_view text, ParseError *error = nullptr)
    {
        std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new(),
                                                                    json_tokener_free);
        if (!tok)
            return fail(error, "out of memory", 0);
        Json value(detail::parse_strict(tok.get(), text));
        json_tokener_error err = json_tokener_get_error(tok.get());
        std::size_t end = json_tokener_get_parse_end(tok.get());
        if (err == json_tokener_continue)
            return fail(error, "unexpected end of data", text.size());
        if (err != json_tokener_success)
            return fail(error, json_tokener_error_desc(err), end);
        for (std::size_t i = end; i < text.size(); ++i)
            if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
                return fail(error, "unexpected text after the JSON value", i);
        Zorv_json_standardize(value.get());
        return value;
    }

    // Drops the reference held, if any.
    ~Json() { json_object_put(obj_); }
    // Moves leave the source empty; assignment drops the value it replaces.
    Json(Json &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Json &operator=(Json &&other) noexcept
    {
        if (this != &other)
            json_object_put(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
        return *this;
    }
    // One owner per reference: no copies.
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;

    // The value, still owned by this handle.
    json_object *get() const noexcept { return obj_; }
    // Gives the reference up to the caller; the handle becomes empty.
    [[nodiscard]] json_object *release() noexcept { return std::exchange(obj_, nullptr); }
    // Drops the value held and takes over obj.
    void reset(json_object *obj = nullptr) noexcept { json_object_put(std::exchange(obj_, obj)); }
    // True when the handle holds a value.
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Compact text of the value ("null" for an empty handle).
    std::string dump(int flags = JSON_C_TO_STRING_PLAIN) const
    {
        return json_object_to_json_string_ext(obj_, flags);
    }

private:
    // Holds obj; public construction says which of adopt and share it is.
    explicit Json(json_object *obj) noexcept : obj_(obj) {}
    // Fills *error, when given, for a failed parse.
    static std::optional<Json> fail(ParseError *error, const char *reason, std::size_t offset)
    {
        if (error != nullptr)
            *error = ParseError{reason, offset};
        return std::nullopt;
    }

    json_object *obj_ = nullptr;
};

// ---- Errors ---------------------------------------------------------------

// The failure of an operation that returns a code: the enum Zorv_err, the
// system's errno (0 when the failure is not the system's), and what() with
// the code's text and, after a colon, the system's text.
class Error : public std::runtime_error {
public:
    // No failure: Zorv_OK, to be filled by a verb that returns its failure.
    Error() : Error(Zorv_OK, 0) {}
    Error(int code, int sys_errno)
        : std::runtime_error(describe(code, sys_errno)), code_(code), sys_errno_(sys_errno)
    {
    }
    // The enum Zorv_err.
    int code() const noexcept { return code_; }
    // The system's errno, or 0.
    int sys_errno() const noexcept { return sys_errno_; }
    // Zorv_err_name of the code ("NOT_MULTICAST"), or nullptr for a code
    // that the library does not know.
    const char *name() const noexcept { return Zorv_err_name(code_); }

    // "not a multicast group", or "cannot bind the socket to the group:
    // Address already in use".
    static std::string describe(int code, int sys_errno)
    {
        std::string text = Zorv_strerror(code);
        if (sys_errno != 0)
            text += ": " + std::generic_category().message(sys_errno);
        return text;
    }

private:
    int code_;
    int sys_errno_;
};

// A join that failed (Bus::open).
class JoinError : public Error {
public:
    using Error::Error;
};

// A send that failed (Bus::publish).
class SendError : public Error {
public:
    using Error::Error;
};

// ---- Log lines ----------------------------------------------------------

// Points Zorv_error_log at memory while it lives, then puts the previous
// sink back: the lines that the library writes for the calls made meanwhile.
// Like every call into the library, not for two threads at once.
class LogCapture {
public:
    LogCapture() noexcept : previous_(Zorv_error_log) { open(); }
    ~LogCapture()
    {
        Zorv_error_log = previous_;
        close();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged so far, each line with its newline.
    std::string text() const
    {
        if (stream_ == nullptr)
            return {};
        std::fflush(stream_);
        return std::string(buf_, len_);
    }
    // Forgets what was logged so far.
    void clear() noexcept
    {
        close();
        open();
    }

private:
    void open() noexcept
    {
        stream_ = open_memstream(&buf_, &len_);
        Zorv_error_log = stream_;
    }
    void close() noexcept
    {
        if (stream_ != nullptr)
            std::fclose(stream_);
        std::free(buf_);
        stream_ = nullptr;
        buf_ = nullptr;
        len_ = 0;
    }

    char *buf_ = nullptr;
    std::size_t len_ = 0;
    std::FILE *stream_ = nullptr;
    std::FILE *previous_;
};

// ---- Ciphers and keys ---------------------------------------------------

// A bus key for "hmac-sha256".
using Key = std::array<unsigned char, 32>;

// The wire name of a cipher code, or nullptr for a code without one.
inline const char *cipher_name(uint32_t code) noexcept { return Zorv_cipher_name(code); }

// The code of a wire cipher name, or nullopt for a name that has none.
inline std::optional<uint32_t> cipher_code(std::string_view name)
{
    uint32_t code = Zorv_cipher_code(std::string(name).c_str());
    if (code == 0)
        return std::nullopt;
    return code;
}

// The key that Zorv_pbkdf2_hmac_sha256 derives from passphrase; the C block
// is freed here. nullopt only when the library could not allocate it.
inline std::optional<Key> derive_key(const char *passphrase)
{
    std::unique_ptr<unsigned char, decltype(&std::free)> block(Zorv_pbkdf2_hmac_sha256(passphrase),
                                                               &std::free);
    if (!block)
        return std::nullopt;
    Key key;
    std::copy_n(block.get(), key.size(), key.begin());
    return key;
}

// ---- Received messages --------------------------------------------------

// The "targets" array of a message as a forward range of std::string_view.
// Non-string elements give their JSON text (they never match an address).
class Targets {
public:
    // Walks the array by index.
    class iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        // A past-the-end iterator of no array.
        iterator() noexcept = default;
        // The element at index of array.
        iterator(json_object *array, std::size_t index) noexcept : array_(array), index_(index) {}
        // The element's text, alive as long as the message.
        std::string_view operator*() const noexcept
        {
            json_object *value = json_object_array_get_idx(array_, index_);
            if (json_object_is_type(value, json_type_string))
                return {json_object_get_string(value),
                        static_cast<std::size_t>(json_object_get_string_len(value))};
            return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        }
        // The next element.
        iterator &operator++() noexcept
        {
            ++index_;
            return *this;
        }
        iterator operator++(int) noexcept
        {
            iterator before = *this;
            ++index_;
            return before;
        }
        // Iterators of one array are equal at the same index.
        bool operator==(const iterator &other) const noexcept { return index_ == other.index_; }

    private:
        json_object *array_ = nullptr;
        std::size_t index_ = 0;
    };

    // An empty list.
    Targets() noexcept = default;
    // A view of array (a json-c array, or null for none).
    explicit Targets(json_object *array) noexcept : array_(array) {}
    // The first element, and the place after the last.
    iterator begin() const noexcept { return {array_, 0}; }
    iterator end() const noexcept { return {array_, size()}; }
    // Number of elements.
    std::size_t size() const noexcept
    {
        return array_ == nullptr ? 0 : json_object_array_length(array_);
    }
    // True for an empty list: the message is for every device.
    bool empty() const noexcept { return size() == 0; }
    // The array itself, owned by the message.
    json_object *get() const noexcept { return array_; }

private:
    json_object *array_ = nullptr;
};

// One received datagram: a message that the library accepted, or the
// record of one that it refused (read_msg), with its sender. Owns the parsed
// JSON; the views it hands out live as long as it does (moving it keeps
// them valid). The header views of a refused datagram are empty.
class Message {
public:
    // Releases the message held.
    ~Message() { Zorv_msg_release(&rec_); }
    // Moves leave the source empty; no copies (one owner per message).
    Message(Message &&other) noexcept : rec_(std::exchange(other.rec_, Zorv_msg_t{}))
    {
        take_claim(other);
    }
    Message &operator=(Message &&other) noexcept
    {
        if (this != &other) {
            Zorv_msg_release(&rec_);
            rec_ = std::exchange(other.rec_, Zorv_msg_t{});
            take_claim(other);
        }
        return *this;
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    // True when the library accepted the datagram (and no replay guard
    // refused it since).
    bool accepted() const noexcept { return rec_.refusal == Zorv_REFUSED_NOTHING; }
    explicit operator bool() const noexcept { return accepted(); }
    // Why the datagram was refused (enum Zorv_refusal), and its short text.
    int refusal() const noexcept { return rec_.refusal; }
    const char *refusal_text() const noexcept { return Zorv_refusal_text(rec_.refusal); }
    // The system's errno of a Zorv_REFUSED_RECEIVE.
    int sys_errno() const noexcept { return rec_.sys_errno; }
    // Who sent the datagram: its address and length (0 when none came, and
    // for messages from read()).
    const sockaddr_storage &sender() const noexcept { return rec_.sender; }
    socklen_t sender_length() const noexcept { return rec_.senderlen; }
    // Bytes in the datagram (0 for messages from read()).
    std::size_t length() const noexcept { return rec_.length; }

    // Header fields, as the library returned them.
    std::string_view version() const noexcept { return view(rec_.version); }
    std::string_view source() const noexcept { return view(rec_.source); }
    std::string_view devType() const noexcept { return view(rec_.devType); }
    std::string_view msgType() const noexcept { return view(rec_.msgType); }
    std::string_view action() const noexcept { return view(rec_.action); }
    std::string_view cipher() const noexcept { return view(rec_.cipher); }
    std::string_view signature() const noexcept { return view(rec_.signature); }
    // The terminated source address, for the C calls that answer it.
    const char *source_c_str() const noexcept { return rec_.source ? rec_.source : ""; }
    // The cipher code of the header's cipher.
    uint32_t cipher_flag() const noexcept { return rec_.cipher_flag; }
    // Header time stamp, 0 when the header had none.
    time_t timestamp() const noexcept { return rec_.timestamp; }
    // The targets, empty meaning every device.
    Targets targets() const noexcept { return Targets(rec_.jtargets); }
    // The whole parsed message (nullptr when refused).
    json_object *json() const noexcept { return rec_.jmsg; }
    // The body, or nullptr when the message has none.
    json_object *body() const noexcept
    {
        json_object *value = nullptr;
        return json_object_object_get_ex(rec_.jmsg, "body", &value) ? value : nullptr;
    }
    // The source that the datagram claims (Zorv_read_msgs_claimed), for
    // messages from read_msgs(): the verified source() when accepted(); for
    // a refused one only what its sender says of itself, to show (marked
    // unverified) and never to act on; empty when it could not be read.
    std::string_view claimed_source() const noexcept { return claimed_; }
    // The C record, for calls that the layer does not wrap.
    const Zorv_msg_t *record() const noexcept { return &rec_; }
    Zorv_msg_t *record() noexcept { return &rec_; }

    // Zorv_targets_match on this message's targets.
    bool targets_match(const char *addr) const noexcept
    {
        return Zorv_targets_match(rec_.jtargets, addr);
    }
    // Zorv_read_aliveTimeout: when the sender counts as gone, or 0.
    time_t alive_timeout() const noexcept { return Zorv_read_aliveTimeout(rec_.jmsg); }
    // Zorv_isAliveDevType_match: whether this is-alive query concerns devType.
    bool alive_devtype_match(const char *devType) const noexcept
    {
        return Zorv_isAliveDevType_match(rec_.jmsg, devType);
    }

private:
    friend class Bus;
    // Only Bus makes messages.
    Message() noexcept = default;
    static std::string_view view(const char *s) noexcept { return s ? s : std::string_view(); }
    void take_claim(Message &other) noexcept
    {
        std::memcpy(claimed_, other.claimed_, sizeof claimed_);
        other.claimed_[0] = '\0';
    }

    Zorv_msg_t rec_{};
    char claimed_[Zorv_ADDR_LEN + 1] = {};
};

// A message read without a tree (Zorv_read_view): its fields are views of
// a buffer that the View owns, room for any datagram made once, so that a
// View read again and again allocates nothing. Every string_view lives
// until the View is read into again. Movable, not copyable.
class View {
public:
    static constexpr std::size_t kRoom = 65536;

    View() : buffer_(new char[kRoom]) {}
    View(View &&) noexcept = default;
    View &operator=(View &&) noexcept = default;

    // Whether the datagram was accepted: a verified message.
    bool accepted() const noexcept { return rec_.refusal == Zorv_REFUSED_NOTHING && rec_.source; }
    explicit operator bool() const noexcept { return accepted(); }
    int refusal() const noexcept { return rec_.refusal; }
    const char *refusal_text() const noexcept { return Zorv_refusal_text(rec_.refusal); }
    int sys_errno() const noexcept { return rec_.sys_errno; }
    const sockaddr_storage &sender() const noexcept { return rec_.sender; }
    socklen_t sender_length() const noexcept { return rec_.senderlen; }
    std::size_t length() const noexcept { return rec_.length; }

    // The verified header fields (empty when refused).
    std::string_view version() const noexcept { return text(rec_.version); }
    std::string_view source() const noexcept { return text(rec_.source); }
    std::string_view devType() const noexcept { return text(rec_.devType); }
    std::string_view msgType() const noexcept { return text(rec_.msgType); }
    std::string_view action() const noexcept { return text(rec_.action); }
    std::string_view cipher() const noexcept { return text(rec_.cipher); }
    std::string_view signature() const noexcept { return text(rec_.signature); }
    uint32_t cipher_flag() const noexcept { return rec_.cipher_flag; }
    int64_t timestamp() const noexcept { return rec_.timestamp; }
    // The "targets" array as JSON text, its element count, and whether it
    // names addr (Zorv_view_targets_match).
    std::string_view targets_text() const noexcept
    {
        return rec_.targets ? std::string_view(rec_.targets, rec_.targets_length)
                            : std::string_view();
    }
    std::size_t target_count() const noexcept { return rec_.targets_count; }
    bool targets(const char *addr) const noexcept { return Zorv_view_targets_match(&rec_, addr); }
    // The body's JSON text, or nullopt when the message has none.
    std::optional<std::string_view> body() const noexcept
    {
        if (rec_.body == nullptr)
            return std::nullopt;
        return std::string_view(rec_.body, rec_.body_length);
    }
    // The text was written anew as standard JSON (Zorv_VIEW_REWRITTEN), or
    // that rewrite did not fit (Zorv_VIEW_INCOMPLETE).
    bool rewritten() const noexcept { return (rec_.flags & Zorv_VIEW_REWRITTEN) != 0; }
    bool incomplete() const noexcept { return (rec_.flags & Zorv_VIEW_INCOMPLETE) != 0; }
    // The source that the datagram claims: verified only when accepted().
    std::string_view claimed_source() const noexcept { return rec_.claimed; }
    // Zorv_view_aliveTimeout: when the sender counts as gone, or 0.
    int64_t alive_timeout() const noexcept { return Zorv_view_aliveTimeout(&rec_); }

    const Zorv_view_t *record() const noexcept { return &rec_; }
    Zorv_view_t *record() noexcept { return &rec_; }
    void *buffer() noexcept { return buffer_.get(); }

private:
    static std::string_view text(const char *s) noexcept { return s ? s : std::string_view(); }

    std::unique_ptr<char[]> buffer_;
    Zorv_view_t rec_{};
};

// Up to Zorv_READ_MSGS_MAX views read with one call (Zorv_read_views), in
// an area of the batch's own: room for every datagram, of which only the
// pages that datagrams fill are touched. Read again, it allocates nothing.
class ViewBatch {
public:
    explicit ViewBatch(std::size_t capacity = Zorv_READ_MSGS_MAX)
        : capacity_(std::min<std::size_t>(std::max<std::size_t>(capacity, 1), Zorv_READ_MSGS_MAX)),
          area_(new char[capacity_ * View::kRoom]), views_(capacity_)
    {
    }
    std::size_t capacity() const noexcept { return capacity_; }
    // The views of the last read, from the oldest.
    std::size_t size() const noexcept { return size_; }
    const Zorv_view_t &operator[](std::size_t i) const noexcept { return views_[i]; }
    const Zorv_view_t *begin() const noexcept { return views_.data(); }
    const Zorv_view_t *end() const noexcept { return views_.data() + size_; }
    // Writable, for the calls that mark a view refused (the replay guards).
    Zorv_view_t *begin() noexcept { return views_.data(); }
    Zorv_view_t *end() noexcept { return views_.data() + size_; }

private:
    friend class Bus;
    std::size_t capacity_;
    std::unique_ptr<char[]> area_;
    std::vector<Zorv_view_t> views_;
    std::size_t size_ = 0;
};

// Remembers the signed messages that a device took, so that a recorded
// copy sent again is refused (Zorv_replay_check). Owns its fixed-size
// record on the heap; movable, not copyable; one thread at a time.
class ReplayGuard {
public:
    // An empty guard.
    ReplayGuard() : guard_(new Zorv_replay_t) { Zorv_replay_init(guard_.get()); }

    // Zorv_replay_check for a device: false for a replay, which also marks
    // the message refused (Zorv_REFUSED_REPLAY).
    bool check(const Zorv_devinfo_t *device, Message &m) noexcept
    {
        return Zorv_replay_check(guard_.get(), device, m.record());
    }
    // Zorv_replay_check_view: the same guard for a view.
    bool check_view(const Zorv_devinfo_t *device, Zorv_view_t *view) noexcept
    {
        return Zorv_replay_check_view(guard_.get(), device, view);
    }
    // Messages remembered now.
    std::size_t size() const noexcept { return guard_->count; }
    // Forgets everything.
    void clear() noexcept { Zorv_replay_init(guard_.get()); }
    // The C record.
    const Zorv_replay_t *record() const noexcept { return guard_.get(); }

private:
    std::unique_ptr<Zorv_replay_t> guard_;
};

// The replay guard of 0.4 (Zorv_guard_check): a window for each sender, so
// that no sender's traffic pushes another's messages out, in a table of at
// most max_senders senders. Owns its handle; movable (a moved-from guard
// lets nothing through), not copyable; one thread at a time.
class Guard {
public:
    // Zorv_guard_new with these bounds (0: the library's defaults); throws
    // Error (Zorv_ERR_INVALID, Zorv_ERR_NO_MEMORY) when it cannot be made.
    explicit Guard(uint32_t max_senders = 0, uint32_t per_sender = 0)
        : guard_(make(max_senders, per_sender))
    {
    }

    // Zorv_guard_check for a device: false for a replay, which also marks
    // the message refused (Zorv_REFUSED_REPLAY).
    bool check(const Zorv_devinfo_t *device, Message &m) noexcept
    {
        return Zorv_guard_check(guard_.get(), device, m.record());
    }
    // The same for a view (Zorv_guard_check_view).
    bool check(const Zorv_devinfo_t *device, View &v) noexcept
    {
        return Zorv_guard_check_view(guard_.get(), device, v.record());
    }
    bool check(const Zorv_devinfo_t *device, Zorv_view_t *view) noexcept
    {
        return Zorv_guard_check_view(guard_.get(), device, view);
    }
    // What it let through, refused and holds (Zorv_guard_get_stats).
    Zorv_guard_stats_t stats() const noexcept
    {
        Zorv_guard_stats_t out;
        Zorv_guard_get_stats(guard_.get(), &out);
        return out;
    }
    // The handle, for calls that the layer does not wrap.
    Zorv_guard_t *get() const noexcept { return guard_.get(); }

private:
    struct Free {
        void operator()(Zorv_guard_t *guard) const noexcept { Zorv_guard_free(guard); }
    };
    static Zorv_guard_t *make(uint32_t max_senders, uint32_t per_sender)
    {
        Zorv_guard_options_t options{};
        options.max_senders = max_senders;
        options.per_sender = per_sender;
        Zorv_guard_t *guard = Zorv_guard_new(&options);
        if (guard == nullptr)
            throw Error(errno == ENOMEM ? Zorv_ERR_NO_MEMORY : Zorv_ERR_INVALID, 0);
        return guard;
    }

    std::unique_ptr<Zorv_guard_t, Free> guard_;
};

class Device;

// ---- The bus -------------------------------------------------------------

// How to join a bus: everything but the socket.
struct BusConfig {
    std::string group;     // multicast group: numeric IPv4 or IPv6, or a name
    std::string port;      // UDP port, as a service string
    int hops = 1;          // multicast hop limit
    bool loop = true;      // own datagrams looped back to this host
    std::string interface; // network interface; empty: the system's choice
    // Keys for "hmac-sha256": the first signs, every one verifies (a bus
    // holding [new, old] during a change of key accepts both).
    std::vector<Key> keys;
};

// One joined bus with its keys. Closes its socket when it goes; movable, not
// copyable. The C record stays at one address for the bus's whole life.
class Bus {
public:
    // Joins as config says (Zorv_join); throws JoinError with the code when
    // the join fails.
    static Bus open(const BusConfig &config)
    {
        int code = Zorv_OK;
        int sys_errno = 0;
        std::unique_ptr<State> state = joined(config, &code, &sys_errno);
        if (!state)
            throw JoinError(code, sys_errno);
        return Bus(std::move(state));
    }
    // As open(), with nullopt for a failed join, whose code and errno fill
    // *error when it is given.
    static std::optional<Bus> join(const BusConfig &config, Error *error = nullptr)
    {
        int code = Zorv_OK;
        int sys_errno = 0;
        std::unique_ptr<State> state = joined(config, &code, &sys_errno);
        if (!state) {
            if (error != nullptr)
                *error = Error(code, sys_errno);
            return std::nullopt;
        }
        return Bus(std::move(state));
    }
    // Joins group:port with the given hop limit and loop-back, holding key
    // (when given) as the bus's "hmac-sha256" key.
    static std::optional<Bus> join(const char *group, const char *port, int hops, bool loop,
                                   const std::optional<Key> &key = std::nullopt)
    {
        BusConfig config{group, port, hops, loop, {}, {}};
        if (key)
            config.keys.push_back(*key);
        return join(config);
    }

    // Closes the socket (once: a moved-from bus holds none).
    ~Bus() { close(); }
    // Moves keep the C record where it is; assignment closes the socket
    // that it replaces.
    Bus(Bus &&) noexcept = default;
    Bus &operator=(Bus &&other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    // One owner per socket: no copies.
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // The bus socket, for poll(); -1 after a move.
    int fd() const noexcept { return state_ ? state_->info.sfd : -1; }
    // The C record, for calls that the layer does not wrap.
    const Zorv_businfo_t *info() const noexcept { return state_ ? &state_->info : nullptr; }
    // True when the bus holds a key for "hmac-sha256".
    bool has_key() const noexcept { return state_ && state_->info.securities_nb != 0; }

    // Zorv_read_msg: one datagram, blocking while the socket blocks; the
    // message, or the record of its refusal, with its sender. Different
    // buses may be read from different threads at once.
    Message read_msg() const
    {
        Message m;
        Zorv_read_msg(info(), &m.rec_);
        return m;
    }

    // Zorv_read_msgs: up to max datagrams (at most Zorv_READ_MSGS_MAX) in
    // one call, waiting while the socket blocks for the first only; each
    // message or refusal appended to out in the order of arrival, with the
    // source that it claims (Zorv_read_msgs_claimed). The
    // number appended: at least one for a max above 0 (a receive error is
    // one refused message).
    std::size_t read_msgs(std::vector<Message> &out, std::size_t max = Zorv_READ_MSGS_MAX) const
    {
        Zorv_msg_t recs[Zorv_READ_MSGS_MAX];
        char claimed[Zorv_READ_MSGS_MAX][Zorv_ADDR_LEN + 1];
        max = std::min<std::size_t>(max, Zorv_READ_MSGS_MAX);
        // Room first: nothing that was read can be lost to a failed push.
        out.reserve(out.size() + max);
        std::size_t n = Zorv_read_msgs_claimed(info(), recs, claimed, max);
        for (std::size_t i = 0; i < n; ++i) {
            Message m;
            m.rec_ = recs[i];
            std::memcpy(m.claimed_, claimed[i], sizeof m.claimed_);
            out.push_back(std::move(m));
        }
        return n;
    }

    // Zorv_read_view into view's own buffer: true for a verified message.
    bool read_view(View &view) const
    {
        return Zorv_read_view(info(), view.buffer(), View::kRoom, view.record());
    }

    // Zorv_read_views into the batch: the number of views, at least one.
    std::size_t read_views(ViewBatch &batch) const
    {
        batch.size_ = Zorv_read_views(info(), batch.area_.get(), batch.capacity_ * View::kRoom,
                                      batch.views_.data(), batch.capacity_);
        return batch.size_;
    }

    // Zorv_send_text: the body as JSON text (nullopt for none) on the wire as
    // given. Throws SendError with the code (Zorv_ERR_BODY for a body that is
    // not one JSON value) when nothing was sent.
    void publish_text(const Device &device, const char *msgType, const char *action,
                      std::optional<std::string_view> body,
                      std::initializer_list<std::string_view> targets = {}) const;
    // As publish_text(), with the code instead of an exception.
    int send_text(const Device &device, const char *msgType, const char *action,
                  std::optional<std::string_view> body,
                  std::initializer_list<std::string_view> targets = {},
                  int *sys_errno = nullptr) const;

    // Zorv_read_bus: one datagram, blocking while the socket blocks.
    // nullopt for anything that the library refused.
    std::optional<Message> read() const
    {
        Message m;
        Zorv_msg_t &r = m.rec_;
        if (!Zorv_read_bus(info(), &r.jmsg, &r.version, &r.source, &r.jtargets, &r.msgType,
                           &r.devType, &r.action, &r.cipher, &r.cipher_flag, &r.signature,
                           &r.timestamp)) {
            r = Zorv_msg_t{}; // nothing of a refused read is the message's
            return std::nullopt;
        }
        return m;
    }

    // Zorv_send: sends body (given up to the library whatever the result)
    // from device to the targets, or to every device when there are none.
    // Throws SendError with the code when the system did not take the
    // datagram.
    void publish(const Device &device, const char *msgType, const char *action, Json body,
                 std::initializer_list<std::string_view> targets = {}) const;
    // As above, with the targets in any range of things that convert to
    // std::string_view.
    template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
    void publish(const Device &device, const char *msgType, const char *action, Json body,
                 R &&targets) const;
    // As publish(), signed or not as cipher says (a Zorv_CIPHER_* code) for
    // this message only, whatever the device's sendCipher: one device may
    // ask an unsigned device unsigned and a signed one signed.
    void publish(const Device &device, uint32_t cipher, const char *msgType, const char *action,
                 Json body, std::initializer_list<std::string_view> targets = {}) const;
    template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
    void publish(const Device &device, uint32_t cipher, const char *msgType, const char *action,
                 Json body, R &&targets) const;

    // As publish(), with the result as true when the system took the
    // datagram; a failure's code and errno fill *error when it is given.
    bool send(const Device &device, const char *msgType, const char *action, Json body,
              std::initializer_list<std::string_view> targets = {}, Error *error = nullptr) const;
    // As above, with the targets in any range of things that convert to
    // std::string_view.
    template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
    bool send(const Device &device, const char *msgType, const char *action, Json body, R &&targets,
              Error *error = nullptr) const;

private:
    // The C record and the keys it points to, kept together on the heap.
    struct State {
        Zorv_businfo_t info{};
        std::vector<Key> keys;
        std::vector<Zorv_security_t> securities;
    };
    // A joined bus.
    explicit Bus(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
    // The record of a join as config says, or nullptr with *code and
    // *sys_errno (which may be null) set.
    static std::unique_ptr<State> joined(const BusConfig &config, int *code, int *sys_errno)
    {
        std::unique_ptr<State> state(new State);
        state->info.sfd = -1;
        state->keys = config.keys;
        for (Key &key : state->keys)
            state->securities.push_back({Zorv_CIPHER_HMAC_SHA256, key.data()});
        Zorv_join_options_t options{};
        options.group = config.group.c_str();
        options.port = config.port.c_str();
        options.ifname = config.interface.c_str();
        options.hops = config.hops;
        options.loop = config.loop ? 1 : 0;
        if (!state->securities.empty()) {
            options.securities = state->securities.data();
            options.securities_nb = static_cast<uint32_t>(state->securities.size());
        }
        *code = Zorv_join(&options, &state->info, sys_errno);
        if (*code != Zorv_OK)
            return nullptr;
        return state;
    }
    // Closes the socket, if any, and drops the record.
    void close() noexcept
    {
        if (state_ && state_->info.sfd >= 0)
            ::close(state_->info.sfd);
        state_.reset();
    }
    // The one sending path: the targets as terminated copies, in cipher
    // (0: the device's own); Zorv_send's code, and the errno in *sys_errno.
    int send_to(const Device &device, uint32_t cipher, const char *msgType, const char *action,
                Json body, const std::vector<std::string> &targets, int *sys_errno) const;
    // send_to, throwing SendError for a failure.
    void publish_to(const Device &device, uint32_t cipher, const char *msgType, const char *action,
                    Json body, const std::vector<std::string> &targets) const;
    // send_to, true when it sent, else false with *error (when given) set.
    bool send_or_say(const Device &device, const char *msgType, const char *action, Json body,
                     const std::vector<std::string> &targets, Error *error) const;
    // Copies of the targets of a range.
    template <typename R>
    static std::vector<std::string> copies_of(R &&targets)
    {
        std::vector<std::string> copies;
        for (auto &&t : targets)
            copies.emplace_back(std::string_view(t));
        return copies;
    }

    std::unique_ptr<State> state_;
};

// ---- Devices -------------------------------------------------------------

// The description of a device, as owned strings. Unset optionals leave the
// field out of the description.
struct DeviceConfig {
    std::string addr;       // own address, 36 bytes
    std::string devType;    // "prefix.suffix"
    uint32_t alivemax = 30; // alive period in seconds
    std::optional<std::string> vendorId;
    std::optional<std::string> productId;
    std::optional<std::string> version;
    std::optional<std::string> parent;
    std::optional<std::string> url;
    std::optional<std::vector<std::string>> unsupportedMethods;
    std::optional<std::vector<std::string>> unsupportedNotifications;
    uint32_t supportedCiphers = Zorv_CIPHER_NONE;
    uint32_t enabledCiphers = Zorv_CIPHER_NONE;
    uint32_t sendCipher = Zorv_CIPHER_NONE;
    int64_t timestampAge = 0; // 0: no age check
};

// A device that the program speaks for: a Zorv_devinfo_t whose strings it
// owns. Movable, not copyable; the C record keeps its address.
class Device {
public:
    // Builds the record; nullopt when the address does not fit the record's
    // 36 bytes.
    static std::optional<Device> create(DeviceConfig config)
    {
        if (config.addr.size() > Zorv_ADDR_LEN)
            return std::nullopt;
        std::unique_ptr<State> s(new State{std::move(config), {}, {}, {}});
        Zorv_devinfo_t &d = s->info;
        const DeviceConfig &c = s->config;
        c.addr.copy(d.addr, Zorv_ADDR_LEN);
        d.devType = c.devType.c_str();
        d.alivemax = c.alivemax;
        d.vendorId = c_str(c.vendorId);
        d.productId = c_str(c.productId);
        d.version = c_str(c.version);
        d.parent = c_str(c.parent);
        d.url = c_str(c.url);
        d.unsupportedMethods = list(c.unsupportedMethods, s->methods);
        d.unsupportedNotifications = list(c.unsupportedNotifications, s->notifications);
        d.supportedCiphers = c.supportedCiphers;
        d.enabledCiphers = c.enabledCiphers;
        d.sendCipher = c.sendCipher;
        d.timestampAge = c.timestampAge;
        return Device(std::move(s));
    }

    // Moves keep the C record where it is; no copies.
    Device(Device &&) noexcept = default;
    Device &operator=(Device &&) noexcept = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // The C record.
    const Zorv_devinfo_t *info() const noexcept { return &state_->info; }
    // The description it was built from.
    const DeviceConfig &config() const noexcept { return state_->config; }
    // Own address and type.
    std::string_view addr() const noexcept { return state_->info.addr; }
    std::string_view devType() const noexcept { return state_->config.devType; }

    // Zorv_accept_msg: whether the message concerns this device.
    bool accept(const Message &m) const noexcept
    {
        return Zorv_accept_msg(info(), m.targets().get(), m.cipher_flag(), m.timestamp());
    }
    // Zorv_isAliveDevType_match with this device's type.
    bool alive_devtype_match(const Message &m) const noexcept
    {
        return m.alive_devtype_match(state_->config.devType.c_str());
    }
    // Zorv_notify_alive.
    bool notify_alive(const Bus &bus) const noexcept
    {
        return Zorv_notify_alive(bus.info(), info());
    }
    // The standard replies, to target only (to every device when nullptr).
    bool reply_getDescription(const Bus &bus, const char *target) const noexcept
    {
        return Zorv_reply_getDescription(bus.info(), info(), target);
    }
    bool reply_getCiphers(const Bus &bus, const char *target) const noexcept
    {
        return Zorv_reply_getCiphers(bus.info(), info(), target);
    }
    bool reply_setCiphers(const Bus &bus, const char *target) const noexcept
    {
        return Zorv_reply_setCiphers(bus.info(), info(), target);
    }
    bool reply_getBusConfig(const Bus &bus, const char *target) const noexcept
    {
        return Zorv_reply_getBusConfig(bus.info(), info(), target);
    }
    bool reply_setBusConfig(const Bus &bus, const char *target) const noexcept
    {
        return Zorv_reply_setBusConfig(bus.info(), info(), target);
    }
    // Zorv_reply_standard: answers m when it is a standard request that
    // concerns this device; true when a reply was sent.
    bool reply_standard(const Bus &bus, const Message &m) const noexcept
    {
        return Zorv_reply_standard(bus.info(), info(), m.record());
    }
    // Zorv_answer_standard: as reply_standard, an is-alive query for every
    // device owed in answers at a random moment of its window; true when a
    // reply was sent or is owed.
    bool answer_standard(const Bus &bus, Zorv_answers_t &answers, const Message &m) const noexcept
    {
        return Zorv_answer_standard(bus.info(), info(), &answers, m.record());
    }
    // Zorv_answers_send_due: milliseconds until the owed answer, -1 when
    // nothing is owed.
    int32_t send_due(const Bus &bus, Zorv_answers_t &answers) const noexcept
    {
        return Zorv_answers_send_due(bus.info(), info(), &answers);
    }
    // Zorv_notify_goodbye: gone now.
    bool notify_goodbye(const Bus &bus) const noexcept
    {
        return Zorv_notify_goodbye(bus.info(), info());
    }
    // Zorv_replay_check of m for this device (its age window).
    bool replay_check(ReplayGuard &guard, Message &m) const noexcept
    {
        return guard.check(info(), m);
    }
    // Zorv_guard_check of m for this device (its age window).
    bool replay_check(Guard &guard, Message &m) const noexcept { return guard.check(info(), m); }

private:
    // The strings and lists, and the C record that points into them.
    struct State {
        DeviceConfig config;
        std::vector<const char *> methods;
        std::vector<const char *> notifications;
        Zorv_devinfo_t info;
    };
    // A built record.
    explicit Device(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
    // The string of a set optional, else nullptr.
    static const char *c_str(const std::optional<std::string> &s) noexcept
    {
        return s ? s->c_str() : nullptr;
    }
    // A NULL-ended list of the strings of a set optional, else nullptr.
    static const char *const *list(const std::optional<std::vector<std::string>> &from,
                                   std::vector<const char *> &to)
    {
        if (!from)
            return nullptr;
        for (const std::string &s : *from)
            to.push_back(s.c_str());
        to.push_back(nullptr);
        return to.data();
    }

    std::unique_ptr<State> state_;
};

// ---- Sending (needs Device) ---------------------------------------------

inline int Bus::send_to(const Device &device, uint32_t cipher, const char *msgType,
                        const char *action, Json body, const std::vector<std::string> &targets,
                        int *sys_errno) const
{
    std::vector<const char *> list;
    list.reserve(targets.size() + 1);
    for (const std::string &t : targets)
        list.push_back(t.c_str());
    list.push_back(nullptr);
    if (cipher == 0 || cipher == device.info()->sendCipher)
        return Zorv_send(info(), device.info(), msgType, action, body.release(), list.data(),
                         sys_errno);
    // The library takes the cipher from the record: a copy that differs in
    // it alone, for this message.
    Zorv_devinfo_t as = *device.info();
    as.sendCipher = cipher;
    return Zorv_send(info(), &as, msgType, action, body.release(), list.data(), sys_errno);
}

inline void Bus::publish_to(const Device &device, uint32_t cipher, const char *msgType,
                            const char *action, Json body,
                            const std::vector<std::string> &targets) const
{
    int sys_errno = 0;
    int code = send_to(device, cipher, msgType, action, std::move(body), targets, &sys_errno);
    if (code != Zorv_OK)
        throw SendError(code, sys_errno);
}

inline bool Bus::send_or_say(const Device &device, const char *msgType, const char *action,
                             Json body, const std::vector<std::string> &targets, Error *error) const
{
    int sys_errno = 0;
    int code = send_to(device, 0, msgType, action, std::move(body), targets, &sys_errno);
    if (code != Zorv_OK && error != nullptr)
        *error = Error(code, sys_errno);
    return code == Zorv_OK;
}

inline bool Bus::send(const Device &device, const char *msgType, const char *action, Json body,
                      std::initializer_list<std::string_view> targets, Error *error) const
{
    return send_or_say(device, msgType, action, std::move(body), copies_of(targets), error);
}

template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
bool Bus::send(const Device &device, const char *msgType, const char *action, Json body,
               R &&targets, Error *error) const
{
    return send_or_say(device, msgType, action, std::move(body), copies_of(targets), error);
}

inline void Bus::publish(const Device &device, const char *msgType, const char *action, Json body,
                         std::initializer_list<std::string_view> targets) const
{
    publish_to(device, 0, msgType, action, std::move(body), copies_of(targets));
}

template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
void Bus::publish(const Device &device, const char *msgType, const char *action, Json body,
                  R &&targets) const
{
    publish_to(device, 0, msgType, action, std::move(body), copies_of(targets));
}

inline void Bus::publish(const Device &device, uint32_t cipher, const char *msgType,
                         const char *action, Json body,
                         std::initializer_list<std::string_view> targets) const
{
    publish_to(device, cipher, msgType, action, std::move(body), copies_of(targets));
}

template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
void Bus::publish(const Device &device, uint32_t cipher, const char *msgType, const char *action,
                  Json body, R &&targets) const
{
    publish_to(device, cipher, msgType, action, std::move(body), copies_of(targets));
}

inline int Bus::send_text(const Device &device, const char *msgType, const char *action,
                          std::optional<std::string_view> body,
                          std::initializer_list<std::string_view> targets, int *sys_errno) const
{
    std::vector<std::string> copies = copies_of(targets);
    std::vector<const char *> list;
    list.reserve(copies.size() + 1);
    for (const std::string &t : copies)
        list.push_back(t.c_str());
    list.push_back(nullptr);
    return Zorv_send_text(info(), device.info(), msgType, action, body ? body->data() : nullptr,
                          body ? body->size() : 0, list.data(), sys_errno);
}

inline void Bus::publish_text(const Device &device, const char *msgType, const char *action,
                              std::optional<std::string_view> body,
                              std::initializer_list<std::string_view> targets) const
{
    int sys_errno = 0;
    int code = send_text(device, msgType, action, body, targets, &sys_errno);
    if (code != Zorv_OK)
        throw SendError(code, sys_errno);
}

} // namespace zorv

#endif // ZORV_HPP
