// SPDX-License-Identifier: MIT
// fuzz_view.cpp - the view path against the readers of records: on any
// bytes, as they came and signed again with the bus key, a view must have
// the same refusal, the same log lines, the same claimed source and, once
// accepted, the same header values, targets and body as the record's tree;
// a body that was not rewritten is the datagram's own text, and every body
// handed out is standard JSON. The readers of a view's body agree with
// those of the tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json_tokener.h>

#include "fuzz_support.hpp"
#include "json_scan.hpp"
#include "json_tree.hpp"
#include "json_write.hpp"
#include "receive.hpp"
#include "time_arith.hpp"
#include "view_read.hpp"

namespace {

struct Bus {
    Zorv_security_t key{Zorv_CIPHER_HMAC_SHA256, const_cast<unsigned char *>(zorv_fuzz::kFuzzKey)};
    Zorv_businfo_t info{};
    Bus()
    {
        info.sfd = -1;
        info.securities = &key;
        info.securities_nb = 1;
    }
};

const Zorv_businfo_t *bus()
{
    static Bus b;
    return &b.info;
}

// Log lines of a call, collected.
template <typename Call>
std::string logged(Call call)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *log = open_memstream(&text, &len);
    if (log == nullptr)
        std::abort();
    Zorv_error_log = log;
    call();
    Zorv_error_log = nullptr;
    std::fclose(log);
    std::string s(text, len);
    std::free(text);
    return s;
}

[[noreturn]] void report(const char *what, const std::string &datagram)
{
    std::fprintf(stderr, "%s on %zu bytes: \"%.*s\"\n", what, datagram.size(),
                 static_cast<int>(datagram.size() < 400 ? datagram.size() : 400), datagram.data());
    std::abort();
}

zorv::detail::JsonPtr parsed(const char *text, size_t len)
{
    json_tokener_error err = json_tokener_success;
    zorv::detail::JsonPtr v(zorv::detail::parse_json(text, len, &err));
    if (err != json_tokener_success)
        return nullptr;
    return v;
}

// json-c's compact writing of a value, numbers in the standard form.
std::string json_c_written(json_object *value)
{
    std::string out;
    if (zorv::detail::write_json(value, JSON_C_TO_STRING_PLAIN, out))
        return out;
    size_t n = 0;
    const char *c = zorv::detail::json_c_text(value, JSON_C_TO_STRING_PLAIN, &n);
    return std::string(c, n);
}

// The tree's body, as the view must give it (nullptr and false for none).
json_object *tree_body(json_object *msg, bool *present)
{
    json_object *body = nullptr;
    *present = json_object_object_get_ex(msg, "body", &body);
    return body;
}

// Whether the text of a view is the tree's value: the same tree when the
// text is the datagram's own; when it was rewritten, json-c's writing of
// the value (infinities as 1e999), which a tree of the text would not
// show apart from the value of an exponent that large.
bool same_value(json_object *tree, const char *text, size_t len, bool rewritten)
{
    if (!rewritten) {
        zorv::detail::JsonPtr value = parsed(text, len);
        return (value || tree == nullptr) && zorv_fuzz::same_tree(value.get(), tree);
    }
    zorv::detail::keep_infinities(tree);
    std::string expected = tree == nullptr ? "null" : json_c_written(tree);
    return expected == std::string(text, len);
}

void compare_fields(const zorv::detail::Reading &r, const Zorv_view_t &v, const std::string &d)
{
    const auto &h = r.h;
    // A field of the tree is its C string; the view's is terminated too.
    auto same = [&](const char *tree, const char *view) { return std::strcmp(tree, view) == 0; };
    if (!same(h.version, v.version) || !same(h.devType, v.devType) || !same(h.msgType, v.msgType) ||
        !same(h.action, v.action) || !same(h.cipher, v.cipher) || !same(h.signature, v.signature) ||
        std::memcmp(h.source, v.source, 37) != 0)
        report("different header strings", d);
    if (h.timestamp != v.timestamp || r.cipher_flag != v.cipher_flag)
        report("different time stamp or cipher", d);
    if (json_object_array_length(h.targets) != v.targets_count)
        report("different target counts", d);
    if ((v.flags & Zorv_VIEW_INCOMPLETE) != 0)
        return;
    const bool rewritten = (v.flags & Zorv_VIEW_REWRITTEN) != 0;
    if (!same_value(h.targets, v.targets, v.targets_length, rewritten))
        report("different targets", d);
    bool has_body = false;
    json_object *body = tree_body(r.msg.get(), &has_body);
    if (has_body != (v.body != nullptr))
        report("a body on one side only", d);
    if (!has_body)
        return;
    // Standard JSON, once the bytes that are not UTF-8 (flagged) are
    // replaced.
    std::string standard(v.body, v.body_length);
    if (zorv::detail::replace_bad_utf8(standard) != ((v.flags & Zorv_VIEW_NOT_UTF8) != 0) &&
        (v.flags & Zorv_VIEW_NOT_UTF8) == 0)
        report("bytes that are not UTF-8 without the flag", d);
    if (zorv::detail::check_body_text(standard.data(), standard.size()) ==
        zorv::detail::BodyText::Invalid)
        report("a body that is not standard JSON", d);
    if (!same_value(body, v.body, v.body_length, rewritten))
        report("different bodies", d);
}

// The readers of the body, on the tree and on the view.
void compare_readers(const zorv::detail::Reading &r, Zorv_msg_t &msg, const Zorv_view_t &v,
                     const std::string &d)
{
    static const char *const kTypes[] = {"a.b", "a", "any.any", "sensor.temp"};
    for (const char *type : kTypes)
        if (Zorv_isAliveDevType_match(r.msg.get(), type) !=
            Zorv_view_isAliveDevType_match(&v, type))
            report("different device type matches", d);
    const char *addrs[] = {"00000000-0000-4000-8000-00000000000a", "", v.source};
    for (const char *addr : addrs) {
        if (Zorv_isAliveKnown_match(r.msg.get(), addr) != Zorv_view_isAliveKnown_match(&v, addr))
            report("different known-answer matches", d);
        if (Zorv_targets_match(r.h.targets, addr) != Zorv_view_targets_match(&v, addr))
            report("different target matches", d);
    }
    Zorv_devinfo_t device{};
    std::memcpy(device.addr, "00000000-0000-4000-8000-00000000000a", 37);
    device.enabledCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    for (int64_t age : {0, 60}) {
        device.timestampAge = age;
        if (Zorv_accept_reason(&device, &msg) != Zorv_accept_view(&device, &v))
            report("different acceptance reasons", d);
    }
    if ((v.flags & Zorv_VIEW_REWRITTEN) == 0) {
        // The clock may tick between the two calls.
        int64_t a = Zorv_read_aliveTimeout(r.msg.get());
        int64_t b = Zorv_view_aliveTimeout(&v);
        if (a != b && !(b - a >= 0 && b - a <= 1))
            report("different alive timeouts", d);
    }
}

void compare(const std::string &datagram, bool tight)
{
    const size_t len = datagram.size();
    std::vector<char> tree_buffer(datagram.begin(), datagram.end());
    tree_buffer.push_back('\0');
    zorv::detail::Reading r;
    std::string tree_log =
        logged([&] { r = zorv::detail::check_reading(bus(), tree_buffer.data(), len); });

    // Room for the datagram and its terminator, and in the roomy case for
    // any rewrite.
    std::vector<char> view_buffer(datagram.begin(), datagram.end());
    view_buffer.resize(tight ? len + 1 : 2 * len + 64);
    Zorv_view_t v{};
    std::string view_log = logged(
        [&] { zorv::detail::check_view(bus(), view_buffer.data(), len, view_buffer.size(), &v); });
    if (r.refusal != v.refusal)
        report("different refusals", datagram);
    if (tree_log != view_log)
        report("different log lines", datagram);
    char claimed[Zorv_ADDR_LEN + 1];
    zorv::detail::claimed_source(r.h, claimed);
    if (std::strcmp(claimed, v.claimed) != 0)
        report("different claimed sources", datagram);
    if (v.refusal != Zorv_REFUSED_NOTHING) {
        if (v.source != nullptr || v.body != nullptr || v.targets != nullptr || v.timestamp != 0)
            report("a refused view holds fields", datagram);
        return;
    }
    compare_fields(r, v, datagram);
    if ((v.flags & Zorv_VIEW_REWRITTEN) == 0 && v.body != nullptr &&
        std::memcmp(v.body, datagram.data() + (v.body - view_buffer.data()), v.body_length) != 0)
        report("a body that is not the datagram's text", datagram);
    Zorv_msg_t msg{};
    msg.refusal = r.refusal;
    msg.jmsg = r.msg.get();
    msg.source = r.h.source;
    msg.jtargets = r.h.targets;
    msg.cipher_flag = r.cipher_flag;
    msg.timestamp = zorv::detail::clamp_to_time(r.h.timestamp);
    // A rewrite that lost the body hands the readers nothing, by design.
    if ((v.flags & Zorv_VIEW_INCOMPLETE) == 0)
        compare_readers(r, msg, v, datagram);
}

// The bytes signed again with the bus key, when they have the place of a
// signature: so that mutations of signed messages are accepted too.
bool resigned(std::string &datagram)
{
    if (datagram.find('\0') != std::string::npos)
        return false;
    std::string text = datagram; // terminated, as std::string keeps it
    auto span = zorv::detail::locate_signature(text.c_str(), zorv::detail::Locate::Check);
    if (!span || span->length != zorv::detail::kSignatureHexLen)
        return false;
    std::memset(&text[span->offset], '0', span->length);
    if (!zorv::detail::compute_signature(bus(), text.data(), Zorv_CIPHER_HMAC_SHA256))
        return false;
    datagram.assign(text.data(), datagram.size());
    return true;
}

unsigned long g_accepted = 0;
unsigned long g_rewritten = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > zorv::detail::kMaxDatagram - 1)
        return 0;
    std::string datagram(reinterpret_cast<const char *>(data), size);
    compare(datagram, size % 2 == 1);
    if (resigned(datagram)) {
        compare(datagram, size % 2 == 0);
        // What the signed copy gave, for the summary.
        std::vector<char> buffer(datagram.begin(), datagram.end());
        buffer.resize(2 * size + 64);
        Zorv_view_t v{};
        Zorv_error_log = nullptr;
        if (zorv::detail::check_view(bus(), buffer.data(), size, buffer.size(), &v)) {
            ++g_accepted;
            if ((v.flags & Zorv_VIEW_REWRITTEN) != 0)
                ++g_rewritten;
        }
    }
    return 0;
}

extern "C" int zorv_fuzz_summary(void)
{
    std::printf("view: %lu signed copies accepted, %lu of them rewritten\n", g_accepted,
                g_rewritten);
    // The corpus holds the library's own messages: none accepted means the
    // target no longer reaches the accepted path.
    return g_accepted > 0 ? 0 : 1;
}
