#include "utils/network/icmp/paced_ping.hpp"

#include "brv/log/logger.hpp"
#include "utils/network/icmp/icmp.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace utils::icmp {

namespace {

struct paced_ping_t : std::enable_shared_from_this<paced_ping_t> {
    paced_ping_t(boost::asio::io_context& io_context,
                 std::shared_ptr<network::neighbour_pacer> pacer, std::string address,
                 std::function<bool()> cancelled, std::function<void(bool)> callback)
        : io_context(io_context)
        , pacer(std::move(pacer))
        , address(std::move(address))
        , cancelled(std::move(cancelled))
        , callback(std::move(callback)) {}

    void attempt() {
        ++tries;
        pacer->async_acquire(address, cancelled,
                             [self = shared_from_this()](network::neighbour_pacer::permit permit) {
                                 self->guarded([&] { self->on_permit(std::move(permit)); });
                             });
    }

    void on_permit(network::neighbour_pacer::permit permit) {
        if (!permit) {
            finish(false);
            return;
        }
        // The permit goes with the echo's completion, so it is released
        // once the echo is over, before a next try waits for its own.
        async_echo(io_context, address,
                   [self = shared_from_this(), permit = std::move(permit)](
                       echo_result result, const boost::system::error_code& shortage) mutable {
                       if (result == echo_result::no_resources) {
                           permit->refused(shortage);
                       }
                       permit.reset();
                       self->guarded([&] { self->on_echo(result); });
                   });
    }

    void on_echo(echo_result result) {
        // A pacer that gave up waits for no new room: the shortage is not
        // tried again.
        if (result != echo_result::no_resources || pacer->given_up()) {
            finish(result == echo_result::answered);
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(io_context);
        timer->expires_after(std::min(shortage_pause * tries, shortage_pause_max));
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
            self->guarded([&] { self->attempt(); });
        });
    }

    // Runs one step of the ping; an exception leaving it (no memory for the
    // next wait) ends the ping as not answered, so its caller always hears.
    template <typename Step> void guarded(const Step& step) {
        try {
            step();
        } catch (const std::exception& e) {
            BRV_LOG_ERROR("ICMP error: " << e.what() << ", address: '" << brv::log::outside(address)
                                         << "'");
            finish(false);
        }
    }

    void finish(bool answered) {
        if (finished) {
            return;
        }
        finished = true;
        callback(answered);
    }

    boost::asio::io_context& io_context;
    const std::shared_ptr<network::neighbour_pacer> pacer;
    const std::string address;
    const std::function<bool()> cancelled;
    const std::function<void(bool)> callback;
    // Steps run one after the other: never two at once.
    int tries = 0;
    bool finished = false;
};

} // namespace

void async_paced_ping(boost::asio::io_context& io_context,
                      const std::shared_ptr<network::neighbour_pacer>& pacer,
                      const std::string& address, std::function<bool()> cancelled,
                      std::function<void(bool)> callback) {
    std::make_shared<paced_ping_t>(io_context, pacer, address, std::move(cancelled),
                                   std::move(callback))
        ->attempt();
}

} // namespace utils::icmp
