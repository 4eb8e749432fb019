// SPDX-License-Identifier: MIT
// deadlines.hpp - keys that fall due at times, taken in the order of their
// times: a heap of timers, so that finding what is due costs the same with
// a hundred thousand keys as with ten, and about one timer per key however
// often its time moves (watch's table and the bridge's devices).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace zorvtool {

// The time of a key's timer in the heap, kept by the owner of the key
// beside the key's state: kUnarmed while it has none.
inline constexpr double kUnarmed = std::numeric_limits<double>::infinity();

template <typename Key>
class Deadlines {
public:
    // armed_of(key) gives the armed time kept beside key's state, nullptr
    // for a key that is gone: its timers are passed over.
    using ArmedOf = std::function<double *(const Key &)>;
    explicit Deadlines(ArmedOf armed_of) : armed_of_(std::move(armed_of)) {}

    // Sees that key is taken by when at the latest. A timer goes into the
    // heap only when key has none there as early (armed): a time that moves
    // later, as each hearing of a device moves it, costs nothing now. When
    // the earlier timer comes, its owner finds the key not due yet and arms
    // it again for its time.
    void arm(const Key &key, double when, double &armed)
    {
        if (when >= armed)
            return;
        timers_.push_back(Timer{when, key});
        std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
        armed = when;
        if (timers_.size() > prune_at_)
            prune();
    }

    // The next key whose timer's time came by now (earliest first), its
    // timer taken and its armed time back to kUnarmed; nullopt when none.
    std::optional<Key> next(double now)
    {
        while (!timers_.empty() && timers_.front().when <= now) {
            Timer t = drop_first();
            if (!live(t))
                continue;
            *armed_of_(t.key) = kUnarmed;
            return std::move(t.key);
        }
        return std::nullopt;
    }

    // The key of the earliest time, as time_of(key) gives each now, or
    // nullopt when no key is armed; its timer stays. A key whose time moved
    // later since it was armed (the time of a last hearing) is armed again
    // for that time on the way: a time never moves earlier than its timer,
    // since an earlier time arms a timer of its own.
    template <typename TimeOf>
    std::optional<Key> earliest(TimeOf &&time_of)
    {
        while (!timers_.empty()) {
            if (!live(timers_.front())) {
                drop_first();
                continue;
            }
            double when = time_of(timers_.front().key);
            if (when <= timers_.front().when)
                return timers_.front().key;
            Timer t = drop_first();
            double &armed = *armed_of_(t.key);
            armed = kUnarmed;
            arm(t.key, when, armed);
        }
        return std::nullopt;
    }

    // Timers in the heap, those that will be passed over included.
    std::size_t size() const { return timers_.size(); }

private:
    struct Timer {
        double when;
        Key key;
        bool operator>(const Timer &o) const { return when > o.when; }
    };

    // Takes the earliest timer out of the heap.
    Timer drop_first()
    {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
        Timer t = std::move(timers_.back());
        timers_.pop_back();
        return t;
    }

    // A timer is its key's while the key is there and armed for its time:
    // one that an earlier timer replaced, or whose key went, is not.
    bool live(const Timer &t) const
    {
        const double *armed = armed_of_(t.key);
        return armed != nullptr && *armed == t.when;
    }

    // Drops the timers that would be passed over once they could be most
    // of the heap: keys that go in numbers (made-up sources pushed out of a
    // full table, each with a timer years away) never grow it without
    // bound. Each pruning follows as many arms as timers it kept, so it
    // costs a constant per arm.
    void prune()
    {
        std::erase_if(timers_, [this](const Timer &t) { return !live(t); });
        std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
        prune_at_ = 2 * timers_.size() + kPruneSlack;
    }

    static constexpr std::size_t kPruneSlack = 1024;
    ArmedOf armed_of_;
    std::vector<Timer> timers_; // a min-heap by time
    std::size_t prune_at_ = kPruneSlack;
};

} // namespace zorvtool
