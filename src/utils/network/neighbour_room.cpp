#include "utils/network/neighbour_room.hpp"

#include <algorithm>

namespace utils::network {

std::uint32_t neighbour_room::reserve_of(std::uint32_t thresh3) noexcept {
    return std::max<std::uint32_t>(32, thresh3 / 32);
}

std::uint32_t neighbour_room::bound() const noexcept {
    return last_ && last_->thresh3 != 0 ? last_->thresh3 : default_thresh3;
}

void neighbour_room::observe(const std::optional<neighbour::arp_table_t>& reading,
                             clock::time_point now) {
    if (last_ && reading && reading->table_fulls > last_->table_fulls) {
        fulls_rose_at_ = now;
    }
    last_ = reading;
    // The kernel removed entries since this namespace was read: some of its
    // addresses may have lost theirs, and work for them would make new ones.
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

std::int64_t neighbour_room::bounded() const noexcept {
    const std::int64_t exempt = namespace_ ? namespace_->exempt : 0;
    // The two readings are not taken at once: never below none.
    return std::max<std::int64_t>(std::int64_t{last_->entries} - exempt, 0);
}

neighbour_room::allowance_t neighbour_room::allowance(std::size_t outstanding,
                                                      clock::time_point now) {
    const auto out = static_cast<std::int64_t>(outstanding);
    const std::int64_t reserve = reserve_of(bound());
    if (!last_) {
        forget_unread(now);
        // Every entry let through is in the list, the outstanding ones too.
        return {std::int64_t{default_thresh3} - reserve -
                    static_cast<std::int64_t>(unread_entries_.size()),
                false, 0};
    }
    const bool learning = learned_ && now - learned_->at < learned_hold;
    const std::int64_t ceiling =
        learning ? std::min<std::int64_t>(bound(), learned_->limit) : std::int64_t{bound()};
    const std::int64_t limit = ceiling - reserve;
    const std::int64_t bounded = this->bounded();
    // Ours let through count until they show, and may show already.
    const std::int64_t held = bounded + out;
    allowance_t allowance{limit - held, false, 0};
    if (allowance.now > 0) {
        past_share_ = false;
        return allowance;
    }
    // One entry goes past the share for a collection, then none until the
    // share has room again; only when the collection has something here to
    // remove, and while half the reserve is left.
    allowance.one = !past_share_ && held <= limit + reserve / 2 && collection_due(bounded) &&
                    namespace_ && !namespace_->collectable.empty();
    if (learning) {
        return allowance;
    }
    std::int64_t own = 0;
    if (namespace_) {
        own = static_cast<std::int64_t>(namespace_->addresses.size()) - namespace_->exempt;
    }
    // Those let through since this namespace was read may not show in it
    // yet, and may show in the reading already: never counted as others'.
    const std::int64_t own_held = std::max<std::int64_t>(own, 0) +
                                  std::max(out, static_cast<std::int64_t>(through_since_read_));
    const std::int64_t others = bounded - own_held;
    // Others within the reserve are what it is kept for: they are never a
    // reason to probe. Beyond it, assume they hold at least the reserve the
    // kernel counts, and leave it to them.
    if (others > reserve) {
        allowance.probe = std::max<std::int64_t>(limit - reserve - own_held, 0);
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

bool neighbour_room::refused(clock::time_point now) {
    if (!last_ || !fulls_rose_at_ || now - *fulls_rose_at_ > refusal_evidence) {
        return false;
    }
    learned_ = learned_t{bounded(), now};
    return true;
}

bool neighbour_room::collection_due(std::int64_t bounded) const noexcept {
    const std::int64_t thresh2 = last_->thresh3 != 0 ? last_->thresh2 : default_thresh2;
    return bounded >= thresh2 && last_->last_flush_ms >= collection_wait_ms;
}

void neighbour_room::forget_unread(clock::time_point now) {
    while (!unread_entries_.empty() && now - unread_entries_.front() >= unread_hold) {
        unread_entries_.pop_front();
    }
}

void neighbour_room::let_one_past(clock::time_point now) {
    past_share_ = true;
    let_through(1, now);
}

void neighbour_room::let_through(std::size_t count, clock::time_point now) {
    // Kept with a reading too, should the next one fail.
    forget_unread(now);
    unread_entries_.insert(unread_entries_.end(), count, now);
    through_since_read_ += count;
}

} // namespace utils::network
