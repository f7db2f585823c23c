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
        const auto now = clock::now();
        if (self->waiting_.empty()) {
            self->quiet_since_ = now;
        }
        // A new piece of work, not a refused one coming back.
        if (self->idle() && !self->last_refused_) {
            self->progress_at_ = now;
        }
        self->waiting_.push_back(std::move(waiter));
        if (!self->scheduled_) {
            self->pump();
        }
    });
}

void neighbour_pacer::give_up_after(clock::duration limit,
                                    std::function<void(const stall_t&)> stalled) {
    boost::asio::post(strand_,
                      [self = shared_from_this(), limit, stalled = std::move(stalled)]() mutable {
                          if (self->given_up()) {
                              return;
                          }
                          self->stall_limit_ = limit;
                          self->stalled_ = std::move(stalled);
                      });
}

void neighbour_pacer::pump() {
    give_up_cancelled();
    if (waiting_.empty()) {
        return;
    }
    const auto now = clock::now();
    room_.observe(readers_.table ? readers_.table() : std::nullopt, now);
    // This namespace's entries only matter once the reading alone leaves no
    // room: reading them costs more.
    if (room_.allowance(outstanding_, now).now <= 0 && room_.needs_namespace(now) &&
        readers_.namespace_entries) {
        if (const auto entries = readers_.namespace_entries()) {
            room_.observe(*entries, now);
        }
    }
    // Work for an address with an entry makes none: it goes first, and the
    // room is counted after it, since an entry it uses is no longer one the
    // kernel could remove.
    grant_known();
    auto allowance = room_.allowance(outstanding_, now);
    // Judged whenever work asks, for an address with an entry too: the
    // kernel refuses what goes there (a queue that drops it, no descriptor)
    // as much as a new entry, and refused work asks again. The table is to
    // blame only when what still waits needs new room and this reading has
    // none.
    if (stalled(now)) {
        give_up(!waiting_.empty() && allowance.now <= 0, now);
        return;
    }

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
        hand_out(next(), kind_t::counted);
        --allowance.now;
        ++count;
    }
    if (count == 0 && !waiting_.empty() && allowance.one) {
        if (!single_out_) {
            hand_out(next(), kind_t::single);
            room_.let_one_past(now);
            quiet_since_ = now;
        }
    } else if (count == 0 && allowance.probe > 0 &&
               (probe_taken_ || (probes_out_ == 0 && now - quiet_since_ >= probe_wait_))) {
        while (!waiting_.empty() && probes_out_ < probe_burst_ &&
               static_cast<std::int64_t>(count) < allowance.probe) {
            probe_taken_ = false;
            backed_off_ = false;
            hand_out(next(), kind_t::probe);
            ++count;
        }
    }
    if (count > 0) {
        quiet_since_ = now;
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
            hand_out(std::move(waiter), kind_t::known);
        } else {
            unknown.push_back(std::move(waiter));
        }
    }
    waiting_.swap(unknown);
}

bool neighbour_pacer::stalled(clock::time_point now) const {
    return stall_limit_ && now - progress_at_ >= *stall_limit_;
}

void neighbour_pacer::give_up(bool table_full, clock::time_point now) {
    // Set before any waiter hears, so that what they start next sees it.
    given_up_.store(true, std::memory_order_release);
    // A refusal from before the stall is no reason for it.
    const auto refusal =
        now - last_refusal_at_ <= *stall_limit_ ? last_refusal_ : boost::system::error_code{};
    stall_limit_.reset();
    if (stalled_) {
        boost::asio::post(io_context_, [stalled = std::move(stalled_),
                                        stall = stall_t{room_.last_reading(), table_full,
                                                        refusal}] { stalled(stall); });
    }
    for (auto& waiter : waiting_) {
        boost::asio::post(io_context_, [granted = std::move(waiter.granted)] { granted(nullptr); });
    }
    waiting_.clear();
}

void neighbour_pacer::hand_out(waiter_t&& waiter, kind_t kind) {
    if (kind != kind_t::known) {
        ++outstanding_;
    }
    if (kind == kind_t::single) {
        single_out_ = true;
    }
    if (kind == kind_t::probe) {
        ++probes_out_;
    }
    ++out_;
    boost::asio::post(io_context_, [granted = std::move(waiter.granted),
                                    given = make_permit(kind)] { granted(given); });
}

void neighbour_pacer::schedule(std::chrono::milliseconds after) {
    scheduled_ = true;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        self->scheduled_ = false;
        self->pump();
    });
}

neighbour_pacer::permit neighbour_pacer::make_permit(kind_t kind) {
    // The deleter is the release, which goes to the strand.
    return permit(new grant_t(kind), [self = shared_from_this()](grant_t* grant) {
        const auto kind = grant->kind_;
        const bool refused = grant->refused_.load(std::memory_order_acquire);
        const auto error = refused ? grant->error_ : boost::system::error_code{};
        delete grant;
        boost::asio::post(self->strand_,
                          [self, kind, refused, error] { self->release(kind, refused, error); });
    });
}

void neighbour_pacer::release(kind_t kind, bool refused, const boost::system::error_code& error) {
    --out_;
    if (kind != kind_t::known) {
        --outstanding_;
    }
    if (kind == kind_t::single) {
        single_out_ = false;
    }
    if (kind == kind_t::probe) {
        --probes_out_;
    }
    if (refused) {
        // The kernel had no room whatever the reading said: the next probe
        // waits longer from now, and goes alone. Where the refusal was the
        // table's, a reading taken now tells where the kernel's limit lies.
        last_refused_ = true;
        last_refusal_ = error;
        last_refusal_at_ = clock::now();
        if (kind != kind_t::known) {
            room_.observe(readers_.table ? readers_.table() : std::nullopt, last_refusal_at_);
            room_.refused(last_refusal_at_);
        }
        quiet_since_ = last_refusal_at_;
        probe_taken_ = false;
        probe_burst_ = 1;
        // Once for the probes that went out together.
        if (!backed_off_) {
            backed_off_ = true;
            probe_wait_ = std::min<clock::duration>(probe_wait_ * 2, probe_wait_max);
        }
        return;
    }
    last_refused_ = false;
    progress_at_ = clock::now();
    if (kind == kind_t::known) {
        return;
    }
    probe_wait_ = probe_after;
    if (kind == kind_t::probe) {
        probe_taken_ = true;
        probe_burst_ = std::min(probe_burst_ + 1, handful_of(room_.bound()));
        // The next probe need not wait for the next poll.
        if (scheduled_) {
            timer_.cancel();
        } else {
            pump();
        }
    }
}

} // namespace utils::network
