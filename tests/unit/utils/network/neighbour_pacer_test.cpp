#include "utils/network/neighbour_pacer.hpp"

#include "support/io_threads.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace nb = utils::network::neighbour;
using utils::network::neighbour_pacer;

namespace {

using namespace std::chrono_literals;

std::uint32_t value_of(const std::string& address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address_v4(address, ec);
    return ec ? 0 : parsed.to_uint();
}

// A table whose readings the test sets, and the permits the pacer gave.
class pacer_fixture : public ::testing::Test {
protected:
    pacer_fixture() {
        table_.thresh2 = 512;
        table_.thresh3 = 1024;
        pacer_ = std::make_shared<neighbour_pacer>(
            loop_.io(), neighbour_pacer::readers_t{
                            [this] {
                                const std::lock_guard lock(mutex_);
                                return std::optional<nb::arp_table_t>(table_);
                            },
                            [this] {
                                const std::lock_guard lock(mutex_);
                                return readable_ ? std::optional<nb::namespace_entries_t>(entries_)
                                                 : std::nullopt;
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
                                      // In use now: the kernel would not remove it.
                                      std::erase(entries_.collectable, value_of(address));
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
    // Releases the permits held, saying that the kernel refused what they
    // sent for lack of room; `counted`: its count of refusals shows it, as
    // it does when the table had none.
    void refuse_all(bool counted = false) {
        const std::lock_guard lock(mutex_);
        if (counted) {
            ++table_.table_fulls;
        }
        for (const auto& permit : held_) {
            permit->refused(boost::system::error_code(ENOBUFS, boost::system::system_category()));
        }
        held_.clear();
    }
    // This namespace's entries: `held` the kernel keeps (10.8.x.x), `exempt`
    // it does not bound (10.7.x.x), and the addresses in `collectable`.
    void set_here(std::uint32_t held, std::uint32_t exempt,
                  std::vector<std::uint32_t> collectable = {}) {
        const std::lock_guard lock(mutex_);
        entries_ = {};
        for (std::uint32_t i = 0; i < held; ++i) {
            entries_.addresses.push_back(0x0A080000 + i);
        }
        for (std::uint32_t i = 0; i < exempt; ++i) {
            entries_.addresses.push_back(0x0A070000 + i);
        }
        entries_.addresses.insert(entries_.addresses.end(), collectable.begin(), collectable.end());
        std::sort(entries_.addresses.begin(), entries_.addresses.end());
        entries_.exempt = exempt;
        entries_.collectable = std::move(collectable);
        std::sort(entries_.collectable.begin(), entries_.collectable.end());
    }
    // Gives the pacer a stall limit; what it tells when it gives up is kept.
    void give_up_after(std::chrono::milliseconds limit) {
        pacer_->give_up_after(limit, [this](const neighbour_pacer::stall_t& stall) {
            const std::lock_guard lock(mutex_);
            stalls_.push_back(stall);
        });
    }
    std::vector<neighbour_pacer::stall_t> stalls() {
        const std::lock_guard lock(mutex_);
        return stalls_;
    }
    void set_readable(bool readable) {
        const std::lock_guard lock(mutex_);
        readable_ = readable;
    }

    test_support::io_threads loop_{1}; // one thread: handlers run in the order they are handed out
    std::mutex mutex_;
    std::condition_variable changed_;
    nb::arp_table_t table_;
    nb::namespace_entries_t entries_;
    bool readable_ = true;
    std::shared_ptr<neighbour_pacer> pacer_;
    std::vector<std::string> granted_;
    std::vector<std::string> refused_;
    std::vector<neighbour_pacer::permit> held_;
    std::vector<neighbour_pacer::stall_t> stalls_;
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

// With the share full and a collection at thresh2 due, one permit goes to
// bring it, out of the reserve; once its entry shows past the share, no other
// goes, however many of the entries the collection could remove.
TEST_F(pacer_fixture, a_due_collection_lets_one_permit_go_past_the_share) {
    set_entries(992);
    set_here(952, 0,
             {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
              21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40});
    {
        const std::lock_guard lock(mutex_);
        table_.last_flush_ms = 9000;
    }
    for (int i = 0; i < 5; ++i) {
        ask(address(i));
    }
    ASSERT_TRUE(wait_for(1));
    ASSERT_FALSE(wait_for(2, 200ms));
    set_entries(993);
    release_all();
    ASSERT_FALSE(wait_for(2, 300ms));
    EXPECT_EQ(granted(), std::vector<std::string>{address(0)});
}

// Entries the kernel does not bound here (permanent ones, say) leave the room
// as it is: 1,100 of them are no reason to wait.
TEST_F(pacer_fixture, permanent_entries_here_take_no_room) {
    set_entries(1102);
    set_here(0, 1100);
    for (int i = 0; i < 100; ++i) {
        ask(address(i));
    }
    EXPECT_TRUE(wait_for(100, 2s));
}

// Work for known addresses goes first, whatever the room: their entries are
// there already.
TEST_F(pacer_fixture, known_work_is_granted_before_the_room_is_counted) {
    const auto start = neighbour_pacer::clock::now();
    set_entries(1024);
    set_readable(false);
    std::vector<std::uint32_t> known;
    for (int i = 0; i < 257; ++i) {
        ask(address(i));
        if (i < 200) {
            known.push_back(value_of(address(i)));
        }
    }
    std::this_thread::sleep_for(50ms);
    set_here(800, 0, known);
    set_entries(1000);
    set_readable(true);
    ASSERT_TRUE(wait_for(200));
    ASSERT_FALSE(wait_for(201, 300ms));
    EXPECT_EQ(granted().size(), 200U);
    EXPECT_LT(neighbour_pacer::clock::now() - start, neighbour_pacer::probe_after)
        << "a probe may have gone while this namespace could not be read";
}

// Another program keeps the table full: after a while without a permit one
// goes as a probe; each probe taken lets the next go at once, one more at a
// time; a refusal brings it back to one at a time, after twice the wait.
// (One the table's counters confirm is another matter: see below.)
TEST_F(pacer_fixture, a_table_full_of_other_entries_is_probed) {
    set_entries(1020);
    set_here(0, 0);
    const auto start = neighbour_pacer::clock::now();
    for (int i = 0; i < 6; ++i) {
        ask(address(i));
    }
    ASSERT_TRUE(wait_for(1));
    EXPECT_GE(neighbour_pacer::clock::now() - start, neighbour_pacer::probe_after);
    ASSERT_FALSE(wait_for(2, 200ms)); // one probe at first

    release_all(); // taken: two at a time now
    ASSERT_TRUE(wait_for(3, 500ms));
    ASSERT_FALSE(wait_for(4, 200ms));

    // The wait counts from the refusal.
    const auto refused = neighbour_pacer::clock::now();
    refuse_all();
    ASSERT_TRUE(wait_for(4));
    EXPECT_GE(neighbour_pacer::clock::now() - refused, 2 * neighbour_pacer::probe_after);
    ASSERT_FALSE(wait_for(5, 200ms));
    EXPECT_EQ(granted(),
              (std::vector<std::string>{address(0), address(1), address(2), address(3)}));
}

// A probe the kernel refused for lack of room, as its count of refusals
// shows, taught where the table's limit is: no probe goes past it for a
// while, twice the wait of an unexplained refusal included.
TEST_F(pacer_fixture, after_a_confirmed_refusal_no_probe_goes_for_a_while) {
    set_entries(1020);
    set_here(0, 0);
    for (int i = 0; i < 3; ++i) {
        ask(address(i));
    }
    ASSERT_TRUE(wait_for(1));
    refuse_all(true);
    EXPECT_FALSE(wait_for(2, 2 * neighbour_pacer::probe_after + 500ms));
    EXPECT_EQ(granted(), std::vector<std::string>{address(0)});
}

// While this namespace's own entries fill the share, their aging makes the
// room: no probe goes.
TEST_F(pacer_fixture, no_probe_while_the_own_entries_fill_the_share) {
    set_entries(1000);
    set_here(995, 0);
    ask(address(0));
    EXPECT_FALSE(wait_for(1, neighbour_pacer::probe_after + 500ms));
}

// With a stall limit, work that waited that long while the kernel took
// nothing stops waiting for new room: the waits then pending are refused and
// the stall is told once, with the last reading. Nothing else: work for an
// address with an entry still goes at once, and new work waits as long as
// its caller lets it.
TEST_F(pacer_fixture, a_pacer_with_a_stall_limit_gives_up_waiting_for_new_room) {
    set_entries(1020);
    set_here(995, 0);
    give_up_after(300ms);
    const auto start = neighbour_pacer::clock::now();
    ask(address(0));
    ask(address(1));
    ASSERT_TRUE(wait_for(2));
    EXPECT_GE(neighbour_pacer::clock::now() - start, 300ms);
    EXPECT_EQ(refused().size(), 2U);
    EXPECT_TRUE(pacer_->given_up());
    const auto told = stalls();
    ASSERT_EQ(told.size(), 1U);
    ASSERT_TRUE(told[0].reading);
    EXPECT_EQ(told[0].reading->entries, 1020U);
    EXPECT_TRUE(told[0].table_full);
    EXPECT_FALSE(told[0].refusal); // nothing was let through

    {
        const std::lock_guard lock(mutex_);
        entries_.addresses.push_back(value_of(address(2)));
        std::sort(entries_.addresses.begin(), entries_.addresses.end());
    }
    ask(address(2));
    ASSERT_TRUE(wait_for(3, 500ms));
    EXPECT_EQ(granted(), std::vector<std::string>{address(2)});

    // Its caller's bound ends a wait for new room; without one it lasts until
    // there is room.
    const auto asked = neighbour_pacer::clock::now();
    ask(address(3), [asked] { return neighbour_pacer::clock::now() - asked >= 200ms; });
    ask(address(4));
    ASSERT_TRUE(wait_for(4));
    EXPECT_EQ(refused().back(), address(3));
    ASSERT_FALSE(wait_for(5, 500ms));
    set_entries(500);
    set_here(400, 0);
    ASSERT_TRUE(wait_for(5));
    EXPECT_EQ(granted().back(), address(4));
    EXPECT_EQ(stalls().size(), 1U);
}

// However it stalls, a pacer with a stall limit gives up once and says why.
// In none of these cases did work wait for room the reading lacked, so the
// table is never named; the kernel's error is, when it refused within the
// limit. (A table without room is named in the test above.)
enum class stall_setup_t {
    // The table has room, and the kernel refuses every request to a new
    // address for another reason (a queue that drops it).
    without_an_entry_in_a_table_with_room,
    // Another namespace all but fills the table, and the kernel refuses what
    // goes to an address whose (permanent) entry is here: such work needs no
    // room and never waits, yet nothing goes.
    with_an_entry_in_a_table_others_fill,
    // A refusal, then the kernel takes something; then nothing is sent or
    // refused for the whole limit, and the reading that judges the stall has
    // room.
    after_a_refusal_from_before_the_stall,
};

const char* name_of(stall_setup_t setup) {
    switch (setup) {
    case stall_setup_t::without_an_entry_in_a_table_with_room:
        return "without_an_entry_in_a_table_with_room";
    case stall_setup_t::with_an_entry_in_a_table_others_fill:
        return "with_an_entry_in_a_table_others_fill";
    case stall_setup_t::after_a_refusal_from_before_the_stall:
        return "after_a_refusal_from_before_the_stall";
    }
    return "unknown";
}

struct stall_case_t {
    stall_setup_t setup;
    bool refusal;
};

void PrintTo(const stall_case_t& stall_case, std::ostream* out) {
    *out << name_of(stall_case.setup);
}

class pacer_stall : public pacer_fixture, public ::testing::WithParamInterface<stall_case_t> {
protected:
    static constexpr auto limit = 300ms;

    // Sets the table up; returns the address to refuse over and over, if any.
    std::optional<std::string> arrange(stall_setup_t setup) {
        switch (setup) {
        case stall_setup_t::without_an_entry_in_a_table_with_room:
            set_entries(10);
            set_here(10, 0);
            return address(0);
        case stall_setup_t::with_an_entry_in_a_table_others_fill:
            set_entries(1011);
            set_here(0, 1);
            return "10.7.0.0";
        case stall_setup_t::after_a_refusal_from_before_the_stall: {
            set_entries(10);
            set_here(10, 0);
            ask(address(0));
            EXPECT_TRUE(wait_for(1));
            refuse_all();
            // Kept out, so that the next ask does not find the pacer idle.
            ask(address(1));
            EXPECT_TRUE(wait_for(2));
            const auto kept = [this] {
                const std::lock_guard lock(mutex_);
                return std::move(held_);
            }();
            ask(address(2));
            EXPECT_TRUE(wait_for(3));
            release_all();
            std::this_thread::sleep_for(limit + 100ms);
            ask(address(3));
            EXPECT_TRUE(wait_for(4));
            return std::nullopt;
        }
        }
        return std::nullopt;
    }
};

TEST_P(pacer_stall, gives_up_once_and_says_why) {
    give_up_after(limit);
    const auto refused_address = arrange(GetParam().setup);
    const auto deadline = neighbour_pacer::clock::now() + 5s;
    // The same request refused over and over, as a paced ping tries it again.
    while (refused_address && !pacer_->given_up() && neighbour_pacer::clock::now() < deadline) {
        const auto count = granted().size() + refused().size();
        ask(*refused_address);
        ASSERT_TRUE(wait_for(count + 1));
        refuse_all();
        std::this_thread::sleep_for(20ms);
    }
    while (stalls().empty() && neighbour_pacer::clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pacer_->given_up());
    // Work after giving up stalls nothing again.
    ask(address(100));
    std::this_thread::sleep_for(100ms);
    const auto told = stalls();
    ASSERT_EQ(told.size(), 1U);
    EXPECT_FALSE(told[0].table_full);
    if (GetParam().refusal) {
        EXPECT_EQ(told[0].refusal,
                  boost::system::error_code(ENOBUFS, boost::system::system_category()));
    } else {
        EXPECT_FALSE(told[0].refusal) << told[0].refusal.message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, pacer_stall,
    ::testing::Values(stall_case_t{stall_setup_t::without_an_entry_in_a_table_with_room, true},
                      stall_case_t{stall_setup_t::with_an_entry_in_a_table_others_fill, true},
                      stall_case_t{stall_setup_t::after_a_refusal_from_before_the_stall, false}),
    [](const ::testing::TestParamInfo<stall_case_t>& info) {
        return std::string(name_of(info.param.setup));
    });
