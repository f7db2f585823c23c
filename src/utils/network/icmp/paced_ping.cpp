#include "utils/network/icmp/paced_ping.hpp"

#include "brv/log/logger.hpp"
#include "utils/network/icmp/icmp.hpp"

#include <boost/asio/steady_timer.hpp>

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
                                 self->on_permit(std::move(permit));
                             });
    }

    void on_permit(network::neighbour_pacer::permit permit) {
        if (!permit) {
            callback(false);
            return;
        }
        // The permit goes with the echo's completion, so it is released
        // once the echo is over, before a next try waits for its own.
        async_echo(
            io_context, address,
            [self = shared_from_this(), permit = std::move(permit)](echo_result result) mutable {
                permit.reset();
                self->on_echo(result);
            });
    }

    void on_echo(echo_result result) {
        if (result != echo_result::no_resources) {
            callback(result == echo_result::answered);
            return;
        }
        if (tries >= paced_tries) {
            BRV_LOG_ERROR("ICMP error: no resources to send to '"
                          << brv::log::outside(address) << "' after " << tries << " tries");
            callback(false);
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(io_context);
        timer->expires_after(shortage_pause * tries);
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
            self->attempt();
        });
    }

    boost::asio::io_context& io_context;
    const std::shared_ptr<network::neighbour_pacer> pacer;
    const std::string address;
    const std::function<bool()> cancelled;
    const std::function<void(bool)> callback;
    int tries = 0;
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
