// SPDX-License-Identifier: MIT
// received.hpp - one datagram read with its reason and sender, as the tool
// reports it: the library's message, why it was not taken as codes, and
// what the library logged of it, to show.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acceptance.hpp"
#include "zorv.hpp"

namespace zorvtool {

// Why a datagram was not taken, as codes: the library's refusal (enum
// Zorv_refusal, with the system's errno of a receive error), or, for a
// verified message, why it does not concern a device. Refusals are counted
// by it and named by text() only when shown.
struct Refusal {
    int refusal = Zorv_REFUSED_NOTHING;
    int sys_errno = 0;
    NotTaken not_taken = NotTaken::kTaken;

    // "bad signature", "receive error: Resource temporarily unavailable",
    // "too old", ...
    std::string text() const;
    // The code's text alone, without the system's detail ("receive
    // error"): one label per code, as the bridge's counters name them.
    std::string label() const;
    auto operator<=>(const Refusal &) const = default;
};

class Received {
public:
    // Reads the next datagram of bus (dropping the one held before); true
    // when the library accepted it. The library's log lines for it are
    // kept in log().
    bool read(const zorv::Bus &bus);
    // Takes a view read in a batch (dropping the one held before), with no
    // log lines of its own; the batch's area holds its text until it is
    // read into again, after this one is done with.
    void adopt(const Zorv_view_t &view);

    bool accepted() const { return rec_.refusal == Zorv_REFUSED_NOTHING && rec_.source; }
    // The view; its header members are NULL unless accepted().
    const Zorv_view_t &record() const { return rec_; }
    std::string_view source() const { return text(rec_.source); }
    // The source that the datagram claims, read even from a refused one
    // (empty when it has none): only what its sender says of itself.
    std::string_view claimed_source() const { return rec_.claimed; }
    // Whether that claim is as good as the bus makes it: a datagram that
    // the library took, signed when the reader holds a key (keyed).
    bool source_verified(bool keyed) const;
    std::string_view devType() const { return text(rec_.devType); }
    std::string_view msgType() const { return text(rec_.msgType); }
    std::string_view action() const { return text(rec_.action); }
    std::string_view cipher() const { return text(rec_.cipher); }
    uint32_t cipher_flag() const { return rec_.cipher_flag; }
    // The body as a tree, made from its text on the first call (nullptr
    // when the message has none), and that text.
    json_object *body() const;
    std::optional<std::string_view> body_text() const;
    time_t timestamp() const;
    // The targets, as a tree made from their text on the first call.
    zorv::Targets targets() const;
    time_t alive_timeout() const;

    // The sender, as "address:port", and the datagram's size.
    std::string sender() const;
    std::size_t length() const { return rec_.length; }
    // The library's refusal of the datagram (nothing when accepted).
    Refusal refusal() const { return {rec_.refusal, rec_.sys_errno, NotTaken::kTaken}; }
    // Its text, or "" when accepted.
    std::string reason() const { return refusal().text(); }
    // What the library logged of this datagram, joined with "; ", for
    // showing with --verbose: nothing the tool decides reads it.
    const std::string &log() const { return log_; }

    // Whether a verified message concerns device (Zorv_accept_view).
    bool concerns(const zorv::Device &device) const
    {
        return Zorv_accept_view(device.info(), &rec_) == Zorv_ACCEPT_OK;
    }
    // The same for its cipher and age only, whoever it is for.
    bool acceptable_to(const zorv::Device &device) const;
    // Why a verified message would not concern device even if it were for
    // every device (not_taken): its cipher or age, the reasons of a refusal.
    Refusal not_taken(const zorv::Device &device) const;

    // Zorv_guard_check_view; marks the message refused as a replay when
    // false.
    bool passes(zorv::Guard &guard, const zorv::Device &device)
    {
        return guard.check(device.info(), &rec_);
    }

private:
    static std::string_view text(const char *s) { return s ? s : std::string_view(); }
    void forget();

    zorv::View view_; // the buffer that read() fills
    Zorv_view_t rec_{};
    std::string log_;
    // The trees made from the texts, on demand.
    mutable zorv::Json body_tree_;
    mutable zorv::Json targets_tree_;
    mutable bool body_parsed_ = false;
};

} // namespace zorvtool
