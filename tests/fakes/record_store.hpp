#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace fakes {

// What a fake saw of its connections, one record each in accept order,
// written on the fake's thread and read and waited on by the test's. A record
// type has "accepted", "accepted_wall", "closed" (an optional steady time) and
// "closed_wall"; an "index" member, when it has one, gets the accept order.
template <typename record_t> class record_store {
public:
    using records_t = std::vector<record_t>;
    // Called on the fake's thread with a copy of each record once it closed.
    using closed_hook_t = std::function<void(const record_t&)>;

    // Before the fake serves.
    void set_closed_hook(closed_hook_t hook) { on_closed_ = std::move(hook); }

    // Stamps `record` as accepted now and adds it; returns its index.
    std::size_t add(record_t record) {
        record.accepted = std::chrono::steady_clock::now();
        record.accepted_wall = std::chrono::system_clock::now();
        std::lock_guard lock{mutex_};
        if constexpr (requires { record.index; }) {
            record.index = records_.size();
        }
        records_.push_back(std::move(record));
        changed_.notify_all();
        return records_.size() - 1;
    }

    template <typename change_t> void update(std::size_t index, change_t&& change) {
        std::lock_guard lock{mutex_};
        change(records_[index]);
        changed_.notify_all();
    }

    // Stamps the record as closed now, then hands a copy to the hook outside
    // the lock, so the hook may read the fake.
    void closed(std::size_t index) {
        record_t copy;
        {
            std::lock_guard lock{mutex_};
            auto& record = records_[index];
            record.closed = std::chrono::steady_clock::now();
            record.closed_wall = std::chrono::system_clock::now();
            if (on_closed_) {
                copy = record;
            }
            changed_.notify_all();
        }
        if (on_closed_) {
            on_closed_(copy);
        }
    }

    records_t copy() const {
        std::lock_guard lock{mutex_};
        return records_;
    }

    // Waits until `done(records)` holds; false on timeout.
    bool wait_until(const std::function<bool(const records_t&)>& done,
                    std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, timeout, [&] { return done(records_); });
    }

    bool wait_for_count(std::size_t count, std::chrono::steady_clock::duration timeout) const {
        return wait_until([count](const records_t& records) { return records.size() >= count; },
                          timeout);
    }

    bool wait_for_closed(std::size_t count, std::chrono::steady_clock::duration timeout) const {
        return wait_until(
            [count](const records_t& records) { return closed_count(records) >= count; }, timeout);
    }

    bool wait_for_all_closed(std::chrono::steady_clock::duration timeout) const {
        return wait_until(
            [](const records_t& records) { return closed_count(records) == records.size(); },
            timeout);
    }

private:
    static std::size_t closed_count(const records_t& records) {
        std::size_t closed = 0;
        for (const auto& record : records) {
            closed += record.closed ? 1 : 0;
        }
        return closed;
    }

    closed_hook_t on_closed_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    records_t records_;
};

} // namespace fakes
