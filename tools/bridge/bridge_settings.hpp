// SPDX-License-Identifier: MIT
// bridge_settings.hpp - what the bridge's options decided, read by every
// part of the bridge and changed by none once it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "topics.hpp"
#include "zorv.hpp"

namespace zorvtool {

struct Settings {
    std::string site;
    std::string address;
    Topics topics{""};
    bool allow_send = false;
    bool federate = false;
    // The key that the federated sites share: it signs every message
    // payload published, and only what verifies under it is sent on the
    // bus. Without one (--federate-unsigned) anything published under the
    // federation filter is.
    std::optional<zorv::Key> federation_key;
    std::size_t queue = 0;
    std::size_t queue_bytes = 0;
    std::size_t max_devices = 0;
    double forget = 0;
    std::string state_file; // where the table is kept, when one is
    int64_t max_age = 0;
    std::optional<std::string> homeassistant; // discovery prefix, when on
    bool verbose = false;
    bool quiet = false;
};

} // namespace zorvtool
