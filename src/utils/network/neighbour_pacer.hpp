#pragma once

#include "utils/network/neighbour_room.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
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
// The reading keeps a scan from filling the table, but the kernel decides:
// entries of other namespaces may be ones it does not count. So when work
// waits, the reading leaves no room only because of others' entries beyond
// the reserve, and no permit has gone out for `probe_after`, one goes out on
// its own as a probe. Each probe the kernel takes lets the scan go on at once
// with one more probe at a time than before (up to a handful); one it refuses
// for lack of room (the work says so, grant_t::refused) brings it back to one
// at a time and doubles the wait, up to `probe_wait_max`. A refusal the
// table's counters confirm also teaches the room the kernel's real limit:
// no probe goes for a while after it (neighbour_room::learned_hold).
//
// One pacer serves every scan of a program. Always held by a std::shared_ptr;
// its state lives on its strand, and the waits hold it alive.
class neighbour_pacer : public std::enable_shared_from_this<neighbour_pacer> {
public:
    using clock = neighbour_room::clock;

    // What a piece of work holds while it may make a new entry.
    class grant_t {
    public:
        // The kernel refused what the work sent for lack of room, with `ec`
        // (ENOBUFS, say). Called once at most, before the permit is released.
        void refused(const boost::system::error_code& ec) noexcept {
            error_ = ec;
            refused_.store(true, std::memory_order_release);
        }

    private:
        friend class neighbour_pacer;
        enum class kind_t { known, counted, single, probe };

        explicit grant_t(kind_t kind) noexcept
            : kind_(kind) {}

        const kind_t kind_;
        // Written before `refused_` is set, read only once it is.
        boost::system::error_code error_;
        std::atomic<bool> refused_{false};
    };
    // Released when the last copy goes; null when the wait was given up.
    using permit = std::shared_ptr<grant_t>;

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
    // Without a permit out for this long, a probe may go.
    static constexpr std::chrono::milliseconds probe_after{1000};
    static constexpr std::chrono::milliseconds probe_wait_max{4000};

    explicit neighbour_pacer(boost::asio::io_context& io_context,
                             readers_t readers = readers_t::system());

    neighbour_pacer(const neighbour_pacer&) = delete;
    neighbour_pacer& operator=(const neighbour_pacer&) = delete;

    // What the pacer saw when it gave up.
    struct stall_t {
        // The table's last reading, when there was one.
        std::optional<neighbour::arp_table_t> reading;
        // Work still waited for new room, and that reading left none.
        bool table_full = false;
        // The error of the kernel's last refusal within the stall limit;
        // empty when it refused nothing then (the pacer let nothing through).
        boost::system::error_code refusal;
    };

    // Calls `granted` with a permit once work for `address` (IPv4 text; any
    // other text is paced like an address without an entry) may start, or
    // with a null permit once `cancelled` says true while it waits (checked
    // at every reading) or the pacer gives up while it waits; exactly once,
    // later, on a thread of the event loop.
    void async_acquire(const std::string& address, std::function<bool()> cancelled,
                       std::function<void(permit)> granted);

    // Makes the pacer give up once work has asked or waited for `limit`
    // while the kernel took nothing sent: no permit, for a known address or
    // not, released without a refusal (so known work the kernel refuses over
    // and over stalls it too). Giving up ends the waits for new room: every
    // such wait then pending ends with a null permit, given_up() says true
    // from then on, and `stalled` is called once, later, on a thread of the
    // event loop.
    // Nothing else: later work for an address with an entry goes as before,
    // and later work that needs a new one waits as long as its caller lets it
    // (its `cancelled`), with no limit of the pacer's. Without it the pacer
    // waits as long as its callers do.
    void give_up_after(clock::duration limit, std::function<void(const stall_t&)> stalled);

    // True once the pacer has given up (give_up_after); safe on any thread.
    bool given_up() const noexcept { return given_up_.load(std::memory_order_acquire); }

private:
    using kind_t = grant_t::kind_t;

    struct waiter_t {
        std::optional<std::uint32_t> address;
        std::function<bool()> cancelled;
        std::function<void(permit)> granted;
    };

    void pump();
    void give_up_cancelled();
    // Lets through the waiters whose address has an entry.
    void grant_known();
    bool stalled(clock::time_point now) const;
    void give_up(bool table_full, clock::time_point now);
    void hand_out(waiter_t&& waiter, kind_t kind);
    void schedule(std::chrono::milliseconds after);
    permit make_permit(kind_t kind);
    void release(kind_t kind, bool refused, const boost::system::error_code& error);
    bool idle() const noexcept { return waiting_.empty() && out_ == 0; }

    boost::asio::io_context& io_context_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    const readers_t readers_;
    neighbour_room room_;
    std::deque<waiter_t> waiting_;
    // Permits out that may make a new entry.
    std::size_t outstanding_ = 0;
    // Permits out of every kind.
    std::size_t out_ = 0;
    // A permit let through on its own (see neighbour_room::allowance_t::one)
    // is still out.
    bool single_out_ = false;
    // Probes out, and how many may be out at once.
    std::size_t probes_out_ = 0;
    std::size_t probe_burst_ = 1;
    bool scheduled_ = false;

    // When the last permit that may make an entry went out, the kernel last
    // refused one, or work came to an empty queue.
    clock::time_point quiet_since_{};
    clock::duration probe_wait_ = probe_after;
    // The last probe was taken: the next may go at once.
    bool probe_taken_ = false;
    // The wait was doubled for a refusal since the last probes went out.
    bool backed_off_ = false;

    // When the kernel last took something sent (a permit released without a
    // refusal), or work came to an idle pacer whose last permit was not
    // refused.
    clock::time_point progress_at_{};
    bool last_refused_ = false;
    boost::system::error_code last_refusal_;
    clock::time_point last_refusal_at_{};
    std::optional<clock::duration> stall_limit_;
    std::function<void(const stall_t&)> stalled_;
    // Set on the strand, read anywhere.
    std::atomic<bool> given_up_{false};
};

} // namespace utils::network
