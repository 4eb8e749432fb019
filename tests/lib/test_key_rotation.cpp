// SPDX-License-Identifier: MIT
// A bus with one key behaves as it always did. (A change of key on a
// running bus, a node holding [new, old] that signs with the new key and
// accepts both, is among the signature verdicts of test_signature.cpp.)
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

class KeyRotation : public BusTest {};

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

} // namespace
