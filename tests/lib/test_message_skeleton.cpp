// SPDX-License-Identifier: MIT
// The kept message of the senders writes, send after send, exactly the text
// of a message built afresh with the same fields: fields that grow, shrink
// or stay, target lists that lengthen and shorten, bodies that come and go.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "message_skeleton.hpp"

namespace {

using zorv::detail::JsonPtr;

// Compares the text of one reused MessageSkeleton with text built from new json-c objects for the
// same record. composed_text acts as one send: it composes, copies the text and releases the
// skeleton. fresh_text builds the expected text in the same field order. The parameterised test
// runs all records through a single skeleton, so anything left over from an earlier record shows
// as a difference. The remaining tests cover when the body is let go and which skeleton a
// SkeletonLease hands out.
struct Record {
    const char *name;
    const char *addr;
    const char *devType;
    const char *msgType;
    const char *action;
    // Without a closing null pointer, which composed_text adds.
    std::vector<const char *> targets;
    const char *body; // JSON text, or nullptr for none
    int64_t timestamp;
};

const std::vector<Record> &records()
{
    // Static, because the test keeps pointers to the records. Neighbours differ on purpose: the
    // target counts run 0, 0, 5, 1, 0, 2, 1. The last two timestamps are the largest and smallest
    // int64_t, the smallest written as a subtraction because its digits alone do not fit the type.
    static const std::vector<Record> r = {
        {"Alive",
         "00000000-0000-4000-8000-000000000001",
         "sensor.temp",
         "notify",
         "alive",
         {},
         R"({"timeout":120})",
         1767225600},
        {"NoBody",
         "00000000-0000-4000-8000-000000000001",
         "sensor.temp",
         "query",
         "isAlive",
         {},
         nullptr,
         1767225601},
        {"ManyTargetsLongerFields",
         "ffffffff-ffff-4fff-8fff-ffffffffffff",
         "lamp.rgb.with.a.long.type",
         "request",
         "getDescriptionOfEverything",
         {"00000000-0000-4000-8000-0000000000aa", "t2", "a target longer than the one before it",
          "t4", ""},
         R"({"k":"v w","n":[1,2.5,1.0,-0.5,0.1,1e300],"o":{},"s":"q\"\\/\n"})",
         2147483648},
        {"FewerTargetsShorterFields", "s", "a.b", "r", "", {"x"}, R"([1,2,3])", -1},
        {"EmptyEverything", "", "", "", "", {}, R"({})", 0},
        {"Doubles",
         "00000000-0000-4000-8000-000000000002",
         "meter.power",
         "notify",
         "reading",
         {"00000000-0000-4000-8000-0000000000aa", "00000000-0000-4000-8000-0000000000bb"},
         R"({"v":[21.0,21.25,-0.0,100.5,3.0e-5,123456789.0]})",
         9223372036854775807},
        {"StringBody",
         "00000000-0000-4000-8000-000000000002",
         "meter.power",
         "notify",
         "blob",
         {"00000000-0000-4000-8000-0000000000aa"},
         R"("just a string")",
         -9223372036854775807 - 1},
    };
    return r;
}

// A null result means no body. The body texts must be valid JSON, since json_tokener_parse also
// returns null for text it cannot parse, and the record would then count as one without a body.
JsonPtr parsed(const char *text) { return JsonPtr(text ? json_tokener_parse(text) : nullptr); }

// The message as the senders built it before they kept one: new objects for
// every field, in the sender's order.
std::string fresh_text(const Record &r, bool targets_first, uint32_t cipher)
{
    JsonPtr header(json_object_new_object());
    json_object_object_add(header.get(), "version", json_object_new_string("0.4"));
    // A plain pointer, since json_object_object_add below hands the array to the header, which
    // then frees it.
    json_object *targets = json_object_new_array();
    for (const char *t : r.targets)
        json_object_array_add(targets, json_object_new_string(t));
    // json-c writes members in the order they were added, so this order decides the text.
    if (targets_first) {
        json_object_object_add(header.get(), "targets", targets);
        json_object_object_add(header.get(), "source", json_object_new_string(r.addr));
    } else {
        json_object_object_add(header.get(), "source", json_object_new_string(r.addr));
        json_object_object_add(header.get(), "targets", targets);
    }
    json_object_object_add(header.get(), "devType", json_object_new_string(r.devType));
    json_object_object_add(header.get(), "msgType", json_object_new_string(r.msgType));
    json_object_object_add(header.get(), "action", json_object_new_string(r.action));
    bool hmac = cipher == Zorv_CIPHER_HMAC_SHA256;
    json_object_object_add(header.get(), "cipher",
                           json_object_new_string(hmac ? "hmac-sha256" : "none"));
    // With HMAC the signature is 64 zeros, the length of a SHA-256 result in hex (32 bytes, two
    // digits each). Otherwise it is an empty string.
    json_object_object_add(header.get(), "signature",
                           json_object_new_string(hmac ? std::string(64, '0').c_str() : ""));
    json_object_object_add(header.get(), "timestamp", json_object_new_int64(r.timestamp));
    JsonPtr msg(json_object_new_object());
    // release() passes the only reference to msg. Without it both owners would free the header.
    json_object_object_add(msg.get(), "header", header.release());
    if (JsonPtr body = parsed(r.body))
        json_object_object_add(msg.get(), "body", body.release());
    // The form with targets first is also written with json-c's flag for trailing zeros in
    // doubles, so the flags must follow the layout.
    int flags = JSON_C_TO_STRING_PLAIN | (targets_first ? JSON_C_TO_STRING_NOZERO : 0);
    // The characters belong to msg. The returned string copies them before msg is freed.
    return json_object_to_json_string_ext(msg.get(), flags);
}

std::string composed_text(zorv::detail::MessageSkeleton &skeleton, const Record &r)
{
    Zorv_devinfo_t device{};
    // Cuts an address that is too long for the field. The longest in the records has 36
    // characters.
    std::snprintf(device.addr, sizeof device.addr, "%s", r.addr);
    device.devType = r.devType;
    // Copied so that the end marker can be added: {"x"} becomes {"x", nullptr}, and an empty list
    // becomes the marker alone.
    std::vector<const char *> targets = r.targets;
    targets.push_back(nullptr);
    std::size_t len = 0;
    char *text = skeleton.compose({&device, r.msgType, r.action, r.timestamp},
                                  zorv::detail::Targets(targets.data()), parsed(r.body), &len);
    // Built from len, so a wrong length fails the comparison too, and copied before the skeleton
    // is released.
    std::string out(text, len);
    skeleton.release();
    return out;
}

// targets_first selects kFormOfBusl, with targets before source. Otherwise kFormOfBusv puts source
// first.
struct Layout {
    bool targets_first;
    uint32_t cipher;
};

// GoogleTest finds this by its name and argument type, and would print the raw bytes of the struct
// without it.
void PrintTo(const Layout &l, std::ostream *os)
{
    *os << (l.targets_first ? "list" : "vector") << '/' << l.cipher;
}

class SkeletonText : public testing::TestWithParam<Layout> {};

TEST_P(SkeletonText, EqualsAFreshMessageSendAfterSend)
{
    const Layout &l = GetParam();
    // One skeleton for the whole sequence. A new one for each record would hide leftovers.
    zorv::detail::MessageSkeleton skeleton(
        l.targets_first ? zorv::detail::kFormOfBusl : zorv::detail::kFormOfBusv, l.cipher);
    std::vector<const Record *> order;
    for (const Record &r : records())
        order.push_back(&r);
    // Forwards, backwards and forwards again: every field grows and
    // shrinks, every body follows every other and no body.
    // (Appended one by one: gcc 14 takes the inserts of whole ranges for a
    // free of a pointer inside the block.)
    std::vector<const Record *> sequence;
    // The seven records give 21 sends. At the two turns a record follows itself, so unchanged
    // fields are covered as well.
    for (const Record *r : order)
        sequence.push_back(r);
    for (auto r = order.rbegin(); r != order.rend(); ++r)
        sequence.push_back(*r);
    for (const Record *r : order)
        sequence.push_back(r);
    for (const Record *r : sequence) {
        SCOPED_TRACE(r->name);
        EXPECT_EQ(composed_text(skeleton, *r), fresh_text(*r, l.targets_first, l.cipher));
    }
}

INSTANTIATE_TEST_SUITE_P(
    OrdersAndCiphers, SkeletonText,
    testing::Values(Layout{true, Zorv_CIPHER_NONE}, Layout{true, Zorv_CIPHER_HMAC_SHA256},
                    Layout{false, Zorv_CIPHER_NONE}, Layout{false, Zorv_CIPHER_HMAC_SHA256}),
    [](const auto &param_info) {
        // GoogleTest allows no slash in these names, so PrintTo's form would not do here. The four
        // names are ListNone, ListHmac, VectorNone and VectorHmac.
        return std::string(param_info.param.targets_first ? "List" : "Vector") +
               (param_info.param.cipher == Zorv_CIPHER_NONE ? "None" : "Hmac");
    });

TEST(Skeleton, ReleasesTheBodyAfterTheSend)
{
    zorv::detail::MessageSkeleton skeleton(zorv::detail::kFormOfBusl, Zorv_CIPHER_NONE);
    json_object *body = json_tokener_parse(R"({"a":[1,2]})");
    // The count is now 2: one reference goes to the skeleton through JsonPtr, one stays here.
    json_object_get(body); // the test's own reference
    Zorv_devinfo_t device{};
    device.devType = "a.b";
    const char *none[] = {nullptr};
    std::size_t len = 0;
    skeleton.compose({&device, "m", "a", 1}, zorv::detail::Targets(none), JsonPtr(body), &len);
    skeleton.release();
    // json_object_put returns 1 only when it frees the object, so the skeleton must have dropped
    // its reference by now. If it still held one, the result would be 0.
    EXPECT_EQ(json_object_put(body), 1) << "the skeleton still holds the body";
    // The next message has no body at all.
    std::string next(
        skeleton.compose({&device, "m", "a", 1}, zorv::detail::Targets(none), nullptr, &len), len);
    // Searched with its quotes, to find the member name and not part of a value.
    EXPECT_EQ(next.find("\"body\""), std::string::npos) << next;
}

TEST(SkeletonLease, OneKeptPerThreadAndAnotherForASendInsideASend)
{
    // Kept outside the block so that the address can be compared after both leases have ended.
    zorv::detail::MessageSkeleton *first = nullptr;
    {
        zorv::detail::SkeletonLease outer(zorv::detail::kFormOfBusl, Zorv_CIPHER_HMAC_SHA256);
        first = outer.skeleton();
        ASSERT_NE(first, nullptr);
        // Taken while outer is still alive, as when a send starts within another on the same
        // thread. It must get a message of its own, or it would overwrite the one being sent.
        zorv::detail::SkeletonLease inner(zorv::detail::kFormOfBusl, Zorv_CIPHER_HMAC_SHA256);
        ASSERT_NE(inner.skeleton(), nullptr);
        EXPECT_NE(inner.skeleton(), first) << "two sends at once share a message";
    }
    // Both earlier leases ended with the block, so the kept skeleton is free to be lent again.
    zorv::detail::SkeletonLease again(zorv::detail::kFormOfBusl, Zorv_CIPHER_HMAC_SHA256);
    EXPECT_EQ(again.skeleton(), first) << "the thread's skeleton is not kept";
    // A cipher value that the lease has no skeleton for gives null, so a caller has to test
    // skeleton() before using it.
    zorv::detail::SkeletonLease unknown(zorv::detail::kFormOfBusl, 7);
    EXPECT_EQ(unknown.skeleton(), nullptr);
}

} // namespace
