#include "utils/network/neighbour_room.hpp"

#include <algorithm>

namespace utils::network {

std::uint32_t neighbour_room::reserve_of(std::uint32_t thresh3) noexcept {
    return std::max<std::uint32_t>(32, thresh3 / 32);
}

std::uint32_t neighbour_room::bound() const noexcept {
    return last_ && last_->thresh3 != 0 ? last_->thresh3 : default_thresh3;
}

void neighbour_room::observe(const std::optional<neighbour::arp_table_t>& reading) {
    last_ = reading;
    // The kernel removed entries since this namespace was read: some of those
    // counted as collectable may be gone, and the count would be too high.
    if (!last_ || (namespace_ && last_->destroys != namespace_destroys_)) {
        namespace_.reset();
    }
}

void neighbour_room::observe(const neighbour::namespace_entries_t& entries, clock::time_point now) {
    if (!last_) {
        return;
    }
    namespace_ = entries;
    namespace_destroys_ = last_->destroys;
    namespace_read_ = now;
    through_since_read_ = 0;
}

bool neighbour_room::needs_namespace(clock::time_point now) const noexcept {
    return last_ && (!namespace_ || now - namespace_read_ >= namespace_refresh);
}

neighbour_room::allowance_t neighbour_room::allowance(std::size_t outstanding,
                                                      clock::time_point now) {
    const auto out = static_cast<std::int64_t>(outstanding);
    if (!last_) {
        forget_unread(now);
        // Every entry let through is in the list, the outstanding ones too.
        const std::int64_t limit = std::int64_t{default_thresh3} - reserve_of(default_thresh3);
        return {limit - static_cast<std::int64_t>(unread_entries_.size()), false, 0};
    }
    const std::int64_t limit = std::int64_t{bound()} - reserve_of(bound());
    std::int64_t here = 0;
    std::int64_t exempt = 0;
    std::int64_t collectable = 0;
    if (namespace_) {
        here = static_cast<std::int64_t>(namespace_->addresses.size());
        exempt = namespace_->exempt;
        collectable = static_cast<std::int64_t>(namespace_->collectable.size());
    }
    // The entries the kernel bounds, as far as this namespace tells: its own
    // unbounded ones count toward nothing. (The two readings are not taken
    // at once: never below none.)
    const std::int64_t bounded = std::max<std::int64_t>(std::int64_t{last_->entries} - exempt, 0);
    // Entries the kernel keeps, ours let through included, stay within the
    // share; and many at once never reach thresh3.
    const std::int64_t held = bounded - collectable + out;
    const std::int64_t below_bound = std::int64_t{bound()} - single_steps - (bounded + out);
    allowance_t allowance{std::min(limit - held, below_bound), false, 0};
    if (allowance.now <= 0) {
        // One on its own that finds thresh3 makes the kernel collect what can
        // be removed here, which leaves room in the share afterwards; or one
        // that makes the kernel collect at thresh2.
        allowance.one = (collectable > 0 && held < limit) || collection_due(bounded);
        // Other namespaces' entries fill the share, and what this one keeps
        // leaves room in it.
        const std::int64_t own = std::max<std::int64_t>(here - exempt, 0);
        // Those let through since it was read may not show in it yet.
        const std::int64_t ours_since =
            std::max(out, static_cast<std::int64_t>(through_since_read_));
        const std::int64_t held_here = std::max<std::int64_t>(own - collectable, 0) + ours_since;
        // Probes go side by side, so this namespace's own entries never take
        // them up to thresh3: there, concurrent ones would find what the
        // first one's collection left, and be refused. One at a time does
        // that (`one`).
        const std::int64_t own_below_bound =
            std::int64_t{bound()} - single_steps - (own + ours_since);
        allowance.probe =
            bounded > own ? std::max<std::int64_t>(std::min(limit - held_here, own_below_bound), 0)
                          : 0;
    }
    return allowance;
}

bool neighbour_room::take_known(std::uint32_t address) {
    if (!namespace_ ||
        !std::binary_search(namespace_->addresses.begin(), namespace_->addresses.end(), address)) {
        return false;
    }
    auto& collectable = namespace_->collectable;
    const auto found = std::lower_bound(collectable.begin(), collectable.end(), address);
    if (found != collectable.end() && *found == address) {
        collectable.erase(found);
    }
    return true;
}

bool neighbour_room::collection_due(std::int64_t bounded) const noexcept {
    const std::int64_t thresh2 = last_->thresh3 != 0 ? last_->thresh2 : default_thresh2;
    // The entry itself must still fit should the collection free nothing.
    return bounded >= thresh2 && bounded + 2 <= std::int64_t{bound()} &&
           last_->last_flush_ms >= collection_wait_ms;
}

void neighbour_room::forget_unread(clock::time_point now) {
    while (!unread_entries_.empty() && now - unread_entries_.front() >= unread_hold) {
        unread_entries_.pop_front();
    }
}

void neighbour_room::let_through(std::size_t count, clock::time_point now) {
    // Kept with a reading too, should the next one fail.
    forget_unread(now);
    unread_entries_.insert(unread_entries_.end(), count, now);
    through_since_read_ += count;
}

} // namespace utils::network
