#pragma once

#include "utils/network/neighbour_room.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace utils::network {

// Paces work that may make new entries in the kernel's neighbour table (a
// ping or a connection to an address not contacted lately), so that a scan
// of a wide local network never fills the table (see neighbour_room): each
// piece of work waits for a permit and holds it until it has sent what it
// sends. Permits go out in the order they were asked for, but work for an
// address that has an entry already (it makes no new one) goes at once once
// the pacer has read this namespace's entries.
//
// One pacer serves every scan of a program. Always held by a std::shared_ptr;
// its state lives on its strand, and the waits hold it alive.
class neighbour_pacer : public std::enable_shared_from_this<neighbour_pacer> {
public:
    // Released when the last copy goes; null when the wait was given up.
    using permit = std::shared_ptr<void>;

    // Where the pacer reads the table: the kernel's by default, stand-ins in
    // tests.
    struct readers_t {
        std::function<std::optional<neighbour::arp_table_t>()> table;
        std::function<std::optional<neighbour::namespace_entries_t>()> namespace_entries;

        static readers_t system();
    };

    // How often a pacer without room reads the table again.
    static constexpr std::chrono::milliseconds poll_period{20};
    // The pause between two handfuls of permits, so that the entries of the
    // first show in the table before the next reading (of this pacer or of
    // another program's) counts the room.
    static constexpr std::chrono::milliseconds handful_period{1};

    explicit neighbour_pacer(boost::asio::io_context& io_context,
                             readers_t readers = readers_t::system());

    neighbour_pacer(const neighbour_pacer&) = delete;
    neighbour_pacer& operator=(const neighbour_pacer&) = delete;

    // Calls `granted` with a permit once work for `address` (IPv4 text; any
    // other text is paced like an address without an entry) may start, or
    // with a null permit once `cancelled` says true while it waits (checked
    // at every reading); exactly once, later, on a thread of the event loop.
    void async_acquire(const std::string& address, std::function<bool()> cancelled,
                       std::function<void(permit)> granted);

private:
    struct waiter_t {
        std::optional<std::uint32_t> address;
        std::function<bool()> cancelled;
        std::function<void(permit)> granted;
    };

    void pump();
    void give_up_cancelled();
    // Lets through the waiters whose address has an entry.
    void grant_known();
    void hand_out(waiter_t&& waiter, bool counted, bool single);
    void schedule(std::chrono::milliseconds after);
    permit make_permit(bool counted, bool single);
    void release(bool counted, bool single);

    boost::asio::io_context& io_context_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    const readers_t readers_;
    neighbour_room room_;
    std::deque<waiter_t> waiting_;
    // Permits out that may make a new entry.
    std::size_t outstanding_ = 0;
    // A permit let through on its own is still out (see
    // neighbour_room::allowance_t::one).
    bool single_out_ = false;
    bool scheduled_ = false;
};

} // namespace utils::network
