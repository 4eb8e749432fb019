// SPDX-License-Identifier: MIT
// wire_text.hpp - what came from the network, made fit for a terminal:
// escaped text fields and the sender's address.
#pragma once

#include <string>
#include <string_view>

#include <sys/socket.h>

namespace zorvtool {

// text with every byte that a terminal would act on written as \xNN:
// control characters (ESC, CR, BEL...), DEL, the C1 controls and bytes
// that are not UTF-8; a backslash becomes "\\" so that nothing is
// ambiguous. Printable UTF-8 stays as it is.
std::string printable(std::string_view text);

// "192.0.2.7:7477" or "[fe80::1%eth0]:7477"; "-" when len is 0.
std::string sender_text(const sockaddr_storage &addr, socklen_t len);

} // namespace zorvtool
