#include "utils/network/neighbour_pacer.hpp"

#include "support/io_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nb = utils::network::neighbour;
using utils::network::neighbour_pacer;

namespace {

using namespace std::chrono_literals;

// A table whose readings the test sets, and the permits the pacer gave.
class pacer_fixture : public ::testing::Test {
protected:
    pacer_fixture() {
        table_.thresh2 = 512;
        table_.thresh3 = 1024;
        pacer_ = std::make_shared<neighbour_pacer>(
            loop_.io(),
            neighbour_pacer::readers_t{[this] {
                                           const std::lock_guard lock(mutex_);
                                           return std::optional<nb::arp_table_t>(table_);
                                       },
                                       [this] {
                                           const std::lock_guard lock(mutex_);
                                           return std::optional<nb::namespace_entries_t>(entries_);
                                       }});
    }
    ~pacer_fixture() override { loop_.stop(); }

    void set_entries(std::uint32_t entries) {
        const std::lock_guard lock(mutex_);
        table_.entries = entries;
    }

    // Asks for a permit for `address`; the permit is kept until `release_all`.
    void ask(const std::string& address, std::function<bool()> cancelled = nullptr) {
        pacer_->async_acquire(address, std::move(cancelled),
                              [this, address](neighbour_pacer::permit permit) {
                                  const std::lock_guard lock(mutex_);
                                  (permit ? granted_ : refused_).push_back(address);
                                  if (permit) {
                                      held_.push_back(std::move(permit));
                                  }
                                  changed_.notify_all();
                              });
    }

    // Waits until `count` permits were given or refused in all.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return granted_.size() + refused_.size() >= count; });
    }

    std::vector<std::string> granted() {
        const std::lock_guard lock(mutex_);
        return granted_;
    }
    std::vector<std::string> refused() {
        const std::lock_guard lock(mutex_);
        return refused_;
    }
    void release_all() {
        const std::lock_guard lock(mutex_);
        held_.clear();
    }

    test_support::io_threads loop_{1}; // one thread: handlers run in the order they are handed out
    std::mutex mutex_;
    std::condition_variable changed_;
    nb::arp_table_t table_;
    nb::namespace_entries_t entries_;
    std::shared_ptr<neighbour_pacer> pacer_;
    std::vector<std::string> granted_;
    std::vector<std::string> refused_;
    std::vector<neighbour_pacer::permit> held_;
};

std::string address(int index) {
    return "10.9." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

} // namespace

TEST_F(pacer_fixture, with_room_every_permit_goes_in_order) {
    set_entries(2);
    for (int i = 0; i < 300; ++i) {
        ask(address(i));
    }
    ASSERT_TRUE(wait_for(300));
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        expected.push_back(address(i));
    }
    EXPECT_EQ(granted(), expected);
}

// Permits held count as entries that may not show yet: the share (992 of
// 1024) is never passed, and the rest wait until the table has room.
TEST_F(pacer_fixture, without_room_the_rest_wait_for_it) {
    set_entries(900);
    for (int i = 0; i < 150; ++i) {
        ask(address(i));
    }
    ASSERT_FALSE(wait_for(93, 300ms));
    EXPECT_EQ(granted().size(), 92U);

    // Their entries show in the table once they are released: no more room.
    set_entries(992);
    release_all();
    ASSERT_FALSE(wait_for(93, 300ms));

    // The kernel collected.
    set_entries(600);
    ASSERT_TRUE(wait_for(150));
}

TEST_F(pacer_fixture, a_wait_ends_when_it_is_given_up) {
    set_entries(1000);
    std::atomic<bool> gone{false};
    ask("10.9.0.1", [&] { return gone.load(); });
    ask("10.9.0.2");
    ASSERT_FALSE(wait_for(1, 100ms));
    gone = true;
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(refused(), std::vector<std::string>{"10.9.0.1"});
    EXPECT_TRUE(granted().empty());
}

TEST_F(pacer_fixture, an_address_with_an_entry_goes_without_room) {
    set_entries(1000);
    {
        const std::lock_guard lock(mutex_);
        entries_.addresses = {0x0A090002}; // 10.9.0.2
    }
    ask("10.9.0.1");
    ask("10.9.0.2");
    ask("not an address");
    ASSERT_TRUE(wait_for(1));
    ASSERT_FALSE(wait_for(2, 200ms));
    EXPECT_EQ(granted(), std::vector<std::string>{"10.9.0.2"});
}

// With entries to remove in this namespace, the pacer goes up to the bound
// one entry at a time: the next only once the last permit is released.
TEST_F(pacer_fixture, near_the_bound_one_permit_at_a_time) {
    set_entries(1016);
    {
        const std::lock_guard lock(mutex_);
        entries_.collectable = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
    }
    for (int i = 0; i < 5; ++i) {
        ask(address(i));
    }
    ASSERT_TRUE(wait_for(1));
    ASSERT_FALSE(wait_for(2, 200ms));
    release_all();
    ASSERT_TRUE(wait_for(2));
    ASSERT_FALSE(wait_for(3, 200ms));
    EXPECT_EQ(granted(), (std::vector<std::string>{address(0), address(1)}));
}
