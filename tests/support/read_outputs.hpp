// SPDX-License-Identifier: MIT
// read_outputs.hpp - every output of one Zorv_read_bus call in one value
// that releases the message it holds. Free of GoogleTest, so that the fuzz
// targets read through it as the tests do.
#pragma once

#include <cstdint>
#include <ctime>

#include <json-c/json_object.h>

#include "zorv.h"

namespace zorv_test {

struct Received {
    json_object *jmsg = nullptr;
    const char *version = nullptr;
    const char *source = nullptr;
    json_object *jtargets = nullptr;
    const char *msgType = nullptr;
    const char *devType = nullptr;
    const char *action = nullptr;
    const char *cipher = nullptr;
    uint32_t cipher_flag = 0;
    const char *signature = nullptr;
    time_t timestamp = 0;
    bool ok = false;

    Received() = default;
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;
    ~Received() { release(); }

    // Drops the message read before, if one was accepted. The pointers stay
    // as they are, so that a refused read shows what it wrote.
    void release()
    {
        if (ok)
            json_object_put(jmsg);
        ok = false;
    }
};

// One Zorv_read_bus call on bus into out, after out lets go of what it held;
// returns out.ok.
inline bool read_bus(const Zorv_businfo_t &bus, Received &out)
{
    out.release();
    out.ok = Zorv_read_bus(&bus, &out.jmsg, &out.version, &out.source, &out.jtargets, &out.msgType,
                           &out.devType, &out.action, &out.cipher, &out.cipher_flag, &out.signature,
                           &out.timestamp);
    return out.ok;
}

} // namespace zorv_test
