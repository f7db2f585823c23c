#include "utils/network/neighbour_pacer.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace utils::network {

namespace {

std::optional<std::uint32_t> ipv4_of(const std::string& address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address_v4(address, ec);
    if (ec) {
        return std::nullopt;
    }
    return parsed.to_uint();
}

// The most permits let through at one reading when the room is small.
std::size_t handful_of(std::uint32_t thresh3) noexcept {
    return std::max<std::size_t>(8, neighbour_room::reserve_of(thresh3) / 2);
}

} // namespace

neighbour_pacer::readers_t neighbour_pacer::readers_t::system() {
    return {neighbour::read_arp_table, neighbour::read_namespace_entries};
}

neighbour_pacer::neighbour_pacer(boost::asio::io_context& io_context, readers_t readers)
    : io_context_(io_context)
    , strand_(boost::asio::make_strand(io_context))
    , timer_(strand_)
    , readers_(std::move(readers)) {}

void neighbour_pacer::async_acquire(const std::string& address, std::function<bool()> cancelled,
                                    std::function<void(permit)> granted) {
    boost::asio::post(strand_, [self = shared_from_this(),
                                waiter = waiter_t{ipv4_of(address), std::move(cancelled),
                                                  std::move(granted)}]() mutable {
        self->waiting_.push_back(std::move(waiter));
        if (!self->scheduled_) {
            self->pump();
        }
    });
}

void neighbour_pacer::pump() {
    give_up_cancelled();
    if (waiting_.empty()) {
        return;
    }
    const auto now = neighbour_room::clock::now();
    room_.observe(readers_.table ? readers_.table() : std::nullopt);
    auto allowance = room_.allowance(outstanding_, now);
    // This namespace's entries only matter once the reading alone leaves no
    // room: reading them costs more.
    if (allowance.now <= 0 && room_.needs_namespace(now) && readers_.namespace_entries) {
        if (const auto entries = readers_.namespace_entries()) {
            room_.observe(*entries, now);
            allowance = room_.allowance(outstanding_, now);
        }
    }
    grant_known();

    // A quarter of the room at a time: a pacer of another program reading the
    // table meanwhile takes at most its own quarter of what is left.
    const auto handful = std::max<std::size_t>(
        handful_of(room_.bound()),
        static_cast<std::size_t>(std::max<std::int64_t>(allowance.now, 0) / 4));
    std::size_t count = 0;
    const auto next = [this] {
        auto waiter = std::move(waiting_.front());
        waiting_.pop_front();
        return waiter;
    };
    while (!waiting_.empty() && allowance.now > 0 && count < handful) {
        hand_out(next(), true, false);
        --allowance.now;
        ++count;
    }
    if (count == 0 && !waiting_.empty() && allowance.one && !single_out_) {
        hand_out(next(), true, true);
        ++count;
    }
    room_.let_through(count, now);
    if (!waiting_.empty()) {
        schedule(allowance.now > 0 ? handful_period : poll_period);
    }
}

void neighbour_pacer::give_up_cancelled() {
    for (auto waiter = waiting_.begin(); waiter != waiting_.end();) {
        if (waiter->cancelled && waiter->cancelled()) {
            boost::asio::post(io_context_,
                              [granted = std::move(waiter->granted)] { granted(nullptr); });
            waiter = waiting_.erase(waiter);
        } else {
            ++waiter;
        }
    }
}

void neighbour_pacer::grant_known() {
    std::deque<waiter_t> unknown;
    for (auto& waiter : waiting_) {
        if (waiter.address && room_.take_known(*waiter.address)) {
            hand_out(std::move(waiter), false, false);
        } else {
            unknown.push_back(std::move(waiter));
        }
    }
    waiting_.swap(unknown);
}

void neighbour_pacer::hand_out(waiter_t&& waiter, bool counted, bool single) {
    if (counted) {
        ++outstanding_;
    }
    if (single) {
        single_out_ = true;
    }
    boost::asio::post(io_context_, [granted = std::move(waiter.granted),
                                    given = make_permit(counted, single)] { granted(given); });
}

void neighbour_pacer::schedule(std::chrono::milliseconds after) {
    scheduled_ = true;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        self->scheduled_ = false;
        self->pump();
    });
}

neighbour_pacer::permit neighbour_pacer::make_permit(bool counted, bool single) {
    // Points at the pacer only so that a permit is never null; the deleter
    // is the release.
    return permit(static_cast<void*>(this), [self = shared_from_this(), counted, single](void*) {
        boost::asio::post(self->strand_,
                          [self, counted, single] { self->release(counted, single); });
    });
}

void neighbour_pacer::release(bool counted, bool single) {
    if (counted) {
        --outstanding_;
    }
    if (single) {
        single_out_ = false;
    }
}

} // namespace utils::network
