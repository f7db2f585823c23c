#include "brvmws/client.hpp"

#include "brv/log/logger.hpp"
#include "brvmws/decoder.hpp"
#include "brvmws/encoder.hpp"
#include "om_error.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace brvmws {

client::client(service_provider<service_type>& provider, const data::config::endpoint_t& endpoint,
               std::shared_ptr<brvmws::delegate> delegate, const client_durations_t& durations)
    : provider_(provider)
    , endpoint_(endpoint)
    , delegate_(std::move(delegate))
    , durations_(durations)
    , strand_(boost::asio::make_strand(
          provider_.get<boost::asio::io_context&>(service_type::io_context)))
    // On the strand, so its completion never races the jobs that re-arm it.
    , inactivity_timer_(strand_) {}

client::~client() {
    if (ws_client_) {
        ws_client_->close();
    }
}

void client::connect(callback_t callback) {
    boost::asio::post(strand_,
                      [self = shared_from_this(), callback = std::move(callback)]() mutable {
                          self->do_connect(std::move(callback));
                      });
}

void client::close() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->do_close(); });
}

void client::send(const message& message) {
    // A state follows a poll: deferred, it is encoded on the worker that
    // finished the poll rather than on a woken one.
    boost::asio::defer(strand_, [self = shared_from_this(), message] { self->do_send(message); });
}

void client::on_receive(const std::string& text) {
    // The text is the server's: the layout escapes its control bytes, and it
    // is cut at the outside-text limit.
    BRV_LOG_DEBUG("R: " << brv::log::outside(text) << '\n');
    boost::asio::post(strand_, [self = shared_from_this(), text] { self->do_receive(text); });
}

void client::on_disconnect() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->on_connection_lost(); });
}

void client::do_connect(callback_t callback) {
    if (closed_) {
        callback(om::make_error_code(om::errc::generic));
        return;
    }
    if (ws_client_) {
        // One connection per client: a second connect is answered by the
        // connection there is, which is never dropped while it may be open.
        ws_client_->connect([self = shared_from_this(), callback = std::move(callback)](
                                const boost::system::error_code& ec) mutable {
            boost::asio::dispatch(self->strand_,
                                  [self, callback = std::move(callback), ec] { callback(ec); });
        });
        return;
    }
    try {
        ws_client_ =
            std::make_shared<ws_client>(provider_, endpoint_, shared_from_this(), durations_.ws);
    } catch (const boost::system::system_error& e) {
        BRV_LOG_ERROR("TLS context error: " << e.what());
        callback(om::make_error_code(om::errc::generic));
        return;
    }
    ws_client_->connect([self = shared_from_this(), callback = std::move(callback)](
                            const boost::system::error_code& ec) mutable {
        boost::asio::dispatch(self->strand_, [self, callback = std::move(callback), ec] {
            self->on_connected(callback, ec);
        });
    });
}

void client::on_connected(const callback_t& callback, const boost::system::error_code& ec) {
    // A connection that opened after close() is being closed already: to the
    // session it is a failed attempt.
    if (!ec && closed_) {
        callback(om::make_error_code(om::errc::generic));
        return;
    }
    callback(ec);
}

void client::do_close() {
    closed_ = true;
    inactivity_timer_.cancel();
    if (ws_client_) {
        ws_client_->close();
        ws_client_.reset();
    }
}

void client::do_send(const message& message) {
    if (!ws_client_ || closed_) {
        return;
    }
    boost::system::error_code ec;
    const std::string text = encode(message, ec);
    if (ec) {
        BRV_LOG_ERROR("Message encode error: " << ec.message());
        return;
    }
    // Sent texts carry the miner's own readings and names: escaped like any
    // outside text, but logged whole.
    BRV_LOG_DEBUG("W: " << brv::log::outside(text, text.size()) << '\n');
    ws_client_->write(text);
}

void client::do_receive(const std::string& text) {
    if (closed_ || reported_) {
        return;
    }
    // Every text counts as life, also one that does not decode.
    watch_silence();

    boost::system::error_code ec;
    const message received = decode(text, ec);
    if (ec) {
        BRV_LOG_ERROR("Message decode error: " << ec.message());
        return;
    }
    dispatch(received);
}

void client::watch_silence() {
    // Setting the expiry cancels the wait in progress; the one timer is
    // re-armed in place.
    inactivity_timer_.expires_after(durations_.silence);
    inactivity_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_inactivity(ec);
    });
}

void client::on_inactivity(const boost::system::error_code& ec) {
    if (ec || closed_ || reported_) {
        return;
    }
    // A wait that had already expired when a text re-armed the timer still
    // completes with success; the new expiry tells it apart.
    if (inactivity_timer_.expiry() > boost::asio::steady_timer::clock_type::now()) {
        return;
    }
    do_close();
    report_disconnect();
}

void client::on_connection_lost() {
    inactivity_timer_.cancel();
    if (closed_) {
        return;
    }
    report_disconnect();
}

void client::report_disconnect() {
    if (reported_) {
        return;
    }
    reported_ = true;
    if (const auto session = delegate_.lock()) {
        session->on_disconnect();
    }
}

void client::dispatch(const message& received) {
    const auto session = delegate_.lock();
    if (!session) {
        return;
    }
    switch (received.index()) {
    case message_index<markets>:
        session->on_markets_receive(std::get<markets>(received));
        break;
    case message_index<sma>:
        session->on_sma_receive(std::get<sma>(received));
        break;
    case message_index<exchange_rates>:
        session->on_exchange_rates_receive(std::get<exchange_rates>(received));
        break;
    case message_index<mining_start>:
        session->on_mining_start_receive(std::get<mining_start>(received));
        break;
    case message_index<mining_stop>:
        session->on_mining_stop_receive(std::get<mining_stop>(received));
        break;
    case message_index<mining_enable>:
        session->on_mining_enable_receive(std::get<mining_enable>(received));
        break;
    case message_index<mining_disable>:
        session->on_mining_disable_receive(std::get<mining_disable>(received));
        break;
    case message_index<mining_set_address>:
        session->on_mining_set_address_receive(std::get<mining_set_address>(received));
        break;
    case message_index<mining_set_worker_name>:
        session->on_mining_set_worker_name_receive(std::get<mining_set_worker_name>(received));
        break;
    case message_index<miner_reset>:
        session->on_miner_reset_receive(std::get<miner_reset>(received));
        break;
    case message_index<set_mutable>:
        session->on_set_mutable_receive(std::get<set_mutable>(received));
        break;
    case message_index<call_action>:
        session->on_call_action_receive(std::get<call_action>(received));
        break;
    case message_index<server_bye>:
        session->on_server_bye_receive(std::get<server_bye>(received));
        break;
    default:
        // The kinds the server does not send, the replies to the rig's own
        // messages, and "balance" and "versions" (an empty login).
        break;
    }
}

} // namespace brvmws
