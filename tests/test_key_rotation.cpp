// SPDX-License-Identifier: MIT
// A change of key on a running bus: a node holding [new, old] signs with
// the new key and accepts both, while the nodes not yet changed (old) and
// already changed (new) each accept only their own key's messages, and a
// bus with one key behaves as it always did.
#include <vector>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// A bus node holding its keys in order, each for "hmac-sha256".
class KeyedNode {
public:
    KeyedNode(const char *group, const std::vector<unsigned char *> &keys)
    {
        bus = join_or_fail(group);
        for (unsigned char *k : keys)
            entries_.push_back({Zorv_CIPHER_HMAC_SHA256, k});
        bus.securities = entries_.empty() ? nullptr : entries_.data();
        bus.securities_nb = static_cast<uint32_t>(entries_.size());
    }
    ~KeyedNode()
    {
        if (bus.sfd >= 0)
            close(bus.sfd);
    }
    KeyedNode(const KeyedNode &) = delete;
    KeyedNode &operator=(const KeyedNode &) = delete;

    // Sends one signed message as dev.
    bool send(const Zorv_devinfo_t &dev) const
    {
        return Zorv_write_busl(&bus, &dev, "notify", "tick", nullptr, nullptr);
    }
    // The refusal of the next datagram (Zorv_REFUSED_NOTHING: accepted).
    int next_refusal() const
    {
        if (!wait_readable(bus.sfd, 2000))
            return -1;
        Zorv_msg_t msg{};
        Zorv_read_msg(&bus, &msg);
        int refusal = msg.refusal;
        Zorv_msg_release(&msg);
        return refusal;
    }

    Zorv_businfo_t bus{};

private:
    std::vector<Zorv_security_t> entries_;
};

unsigned char *const kOld = kKeyA;
unsigned char *const kNew = kKeyB;

class KeyRotation : public BusTest {};

TEST_F(KeyRotation, ANodeHoldingNewAndOldAcceptsBothAndSignsWithNew)
{
    KeyedNode old_only(kGroup4, {kOld});
    KeyedNode changing(kGroup4, {kNew, kOld});
    KeyedNode new_only(kGroup4, {kNew});
    RawMember wire(kGroup4);
    ASSERT_GE(wire.fd, 0);
    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    const KeyedNode *nodes[] = {&old_only, &changing, &new_only};

    struct Row {
        const char *sender;
        const KeyedNode &from;
        int at_old, at_changing, at_new;
    };
    const Row rows[] = {
        {"not yet changed", old_only, Zorv_REFUSED_NOTHING, Zorv_REFUSED_NOTHING,
         Zorv_REFUSED_SIGNATURE},
        {"changing", changing, Zorv_REFUSED_SIGNATURE, Zorv_REFUSED_NOTHING, Zorv_REFUSED_NOTHING},
        {"changed", new_only, Zorv_REFUSED_SIGNATURE, Zorv_REFUSED_NOTHING, Zorv_REFUSED_NOTHING},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sender);
        ASSERT_TRUE(row.from.send(dev));
        EXPECT_EQ(old_only.next_refusal(), row.at_old);
        EXPECT_EQ(changing.next_refusal(), row.at_changing);
        EXPECT_EQ(new_only.next_refusal(), row.at_new);
        std::string text = raw_receive(wire.fd);
        ASSERT_FALSE(text.empty());
        if (&row.from == &changing) {
            // The signature on the wire is the HMAC under the new key.
            std::size_t at = text.find("\"signature\":\"") + 13;
            std::string zeroed = text;
            zeroed.replace(at, 64, kZeros64);
            EXPECT_EQ(text.substr(at, 64), hmac_hex(kNew, zeroed));
        }
    }
    for (const KeyedNode *n : nodes)
        EXPECT_FALSE(wait_readable(n->bus.sfd, 0)) << "one datagram per send";
}

TEST_F(KeyRotation, WithOneKeyNothingChanges)
{
    KeyedNode a(kGroup6, {kKeyA});
    KeyedNode b(kGroup6, {kKeyB});
    KeyedNode keyless(kGroup6, {});
    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    ASSERT_TRUE(a.send(dev));
    EXPECT_EQ(a.next_refusal(), Zorv_REFUSED_NOTHING);
    EXPECT_EQ(b.next_refusal(), Zorv_REFUSED_SIGNATURE);
    EXPECT_EQ(keyless.next_refusal(), Zorv_REFUSED_NO_KEY);
    EXPECT_FALSE(keyless.send(dev)) << "no key, no signed send";
}

// Entries for other ciphers are passed over when verifying, and the walk
// stops at securities_nb.
TEST_F(KeyRotation, OnlyEntriesOfTheCipherWithinTheCountAreKeys)
{
    KeyedNode sender(kGroup4, {kOld});
    KeyedNode receiver(kGroup4, {kNew, kOld});
    Zorv_security_t entries[] = {
        {Zorv_CIPHER_NONE, kOld}, {Zorv_CIPHER_HMAC_SHA256, kNew}, {Zorv_CIPHER_HMAC_SHA256, kOld}};
    receiver.bus.securities = entries;
    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    for (uint32_t count : {3u, 2u}) {
        SCOPED_TRACE(count);
        receiver.bus.securities_nb = count;
        ASSERT_TRUE(sender.send(dev));
        EXPECT_EQ(sender.next_refusal(), Zorv_REFUSED_NOTHING);
        EXPECT_EQ(receiver.next_refusal(),
                  count == 3 ? Zorv_REFUSED_NOTHING : Zorv_REFUSED_SIGNATURE);
    }
}

} // namespace
