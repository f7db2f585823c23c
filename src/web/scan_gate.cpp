/*
 * Lets one holder at a time through, queuing the others in arrival order. `wait` posts to the
 * strand, and `busy_` and `waiting_` are only touched there: a free gate turns busy and hands out
 * a ticket at once; a busy one queues the waiter and polls its `abandoned` every `check_period` on
 * the waiter's timer. The ticket is a null shared_ptr whose deleter posts `release` to the strand,
 * which passes a fresh ticket to the front waiter or clears `busy_`.
 */
#include "web/scan_gate.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace web {

scan_gate::scan_gate(boost::asio::io_context& io_context)
    : io_context_(io_context)
    , strand_(boost::asio::make_strand(io_context)) {}

void scan_gate::wait(std::function<bool()> abandoned, std::function<void(ticket)> enter,
                     std::function<void()> give_up) {
    // The timer is bound to the strand, so its handler in check_later reads and erases `waiting_`
    // on the strand too.
    auto waiter = std::make_shared<waiter_t>(
        waiter_t{std::make_shared<boost::asio::steady_timer>(strand_), std::move(abandoned),
                 std::move(enter), std::move(give_up)});
    boost::asio::post(strand_, [self = shared_from_this(), waiter] {
        if (!self->busy_) {
            self->busy_ = true;
            // `enter` runs on the io_context, off the strand, so the caller's code never holds up
            // the gate's bookkeeping.
            boost::asio::post(self->io_context_,
                              [enter = std::move(waiter->enter), granted = self->make_ticket()] {
                                  enter(granted);
                              });
            return;
        }
        self->waiting_.push_back(waiter);
        self->check_later(waiter);
    });
}

void scan_gate::check_later(const std::shared_ptr<waiter_t>& waiter) {
    waiter->timer->expires_after(check_period);
    waiter->timer->async_wait(
        [self = shared_from_this(), waiter](const boost::system::error_code& ec) {
            // `release` may already have taken this waiter before this handler ran; if it is no
            // longer queued, its turn was granted and it must not give up.
            const auto found = std::find(self->waiting_.begin(), self->waiting_.end(), waiter);
            if (ec || found == self->waiting_.end()) {
                return;
            }
            if (!waiter->abandoned()) {
                self->check_later(waiter);
                return;
            }
            // The client has gone, or its request is over: nobody reads the scan.
            self->waiting_.erase(found);
            boost::asio::post(self->io_context_, std::move(waiter->give_up));
        });
}

scan_gate::ticket scan_gate::make_ticket() {
    // No object behind it: the deleter is the release.
    return ticket(nullptr, [self = shared_from_this()](void*) {
        boost::asio::post(self->strand_, [self] { self->release(); });
    });
}

void scan_gate::release() {
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    const auto next = waiting_.front();
    waiting_.pop_front();
    // The cancelled wait reaches check_later's handler with an error and stops polling.
    next->timer->cancel();
    boost::asio::post(
        io_context_, [enter = std::move(next->enter), granted = make_ticket()] { enter(granted); });
}

} // namespace web
