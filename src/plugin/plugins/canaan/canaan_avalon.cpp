#include "plugin/plugins/canaan/canaan_avalon.hpp"

#include "brv/log/logger.hpp"
#include "om_error.hpp"
#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/common/tcp_write_response.hpp"
#include "utils/async_calls.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <memory>

namespace plugin {

namespace {

const std::string version_command = R"({"command":"version"})";
const std::string stats_command = R"({"command":"stats"})";
const std::string pools_command = R"({"command":"pools"})";
const std::string led_query_command = R"({"command":"ascset","parameter":"0,led,1-255"})";
const std::string restart_command = R"({"command":"restart"})";

std::string locate_command(bool on) {
    return std::string(R"({"command":"ascset","parameter":"0,led,1-)") + (on ? "1" : "0") + "\"}";
}

} // namespace

const metadata_t& canaan_avalon::descriptor() {
    static const metadata_t descriptor{"canaan_avalon", {"sha256"}, {"1246", "1346"}, 4028};
    return descriptor;
}

canaan_avalon::canaan_avalon(boost::asio::io_context& io_context,
                             std::chrono::steady_clock::duration poll_interval,
                             std::chrono::steady_clock::duration request_deadline)
    : base(io_context, poll_interval)
    , request_deadline_(request_deadline) {}

void canaan_avalon::tcp_request(const std::string& request, const reply_handler& handler) {
    // The client keeps itself alive through its pending operations; a handler
    // holding it too would never be freed if the event loop stops mid-request.
    auto client = std::make_shared<common::tcp::request_response_client>(io_context_, host_, port_,
                                                                         request_deadline_);
    client->write(request, handler);
}

base::request_function canaan_avalon::command(const std::string& request) {
    auto self = std::static_pointer_cast<canaan_avalon>(shared_from_this());
    return [self, request](const reply_handler& handler) { self->tcp_request(request, handler); };
}

void canaan_avalon::retrieve_data(const completion& done) {
    BRV_LOG_INFO("Retrieving data from " << metadata().type << " " << host_ << ":" << port_);

    auto self = std::static_pointer_cast<canaan_avalon>(shared_from_this());
    auto sequencer = std::make_shared<utils::async_sequencer>(io_context_);
    namespace decoder = canaan::avalon::decoder;
    sequencer->add(decoding_step(self, command(version_command), &decoder::decode_product,
                                 &canaan_avalon::version_));
    sequencer->add(decoding_step(self, command(stats_command), &decoder::decode_stats,
                                 &canaan_avalon::stats_));
    sequencer->add(decoding_step(self, command(pools_command), &decoder::decode_pools,
                                 &canaan_avalon::pools_));
    sequencer->add(decoding_step(self, command(led_query_command), &decoder::decode_led,
                                 &canaan_avalon::locate_state_));

    sequencer->run([self, sequencer, done](const boost::system::error_code& ec) {
        if (ec && ec != boost::asio::error::operation_aborted) {
            BRV_LOG_ERROR("Data retrieval from " << self->metadata().type << " " << self->host_
                                                 << ":" << self->port_ << " '" << ec.message()
                                                 << "'");
        } else if (ec) {
            // Either the deadline of a request or our own stop: only the
            // former is worth a line.
            self->strand_.dispatch([self, ec] {
                if (!self->stopped()) {
                    BRV_LOG_ERROR("Data retrieval from " << self->metadata().type << " "
                                                         << self->host_ << ":" << self->port_
                                                         << " '" << ec.message() << "'");
                }
            });
        }
        done(ec);
    });
}

void canaan_avalon::detect(const completion& done) {
    tcp_request(version_command, [done](std::string&& reply, const boost::system::error_code& ec) {
        if (ec) {
            done(ec);
            return;
        }
        done(canaan::avalon::decoder::decode_product(reply)
                 ? om::make_error_code(om::errc::success)
                 : om::make_error_code(om::errc::plugin_request_response));
    });
}

void canaan_avalon::locate(bool on, const operation_completion& done) {
    tcp_request(locate_command(on),
                [done](std::string&& reply, const boost::system::error_code& ec) {
                    BRV_LOG_DEBUG(brv::log::outside(reply));
                    done(ec);
                });
}

void canaan_avalon::reboot(const operation_completion& done) {
    tcp_request(restart_command, [done](std::string&& reply, const boost::system::error_code& ec) {
        BRV_LOG_DEBUG(brv::log::outside(reply));
        done(ec);
    });
}

void canaan_avalon::publish_status() {
    data::mining::status_t status;

    std::vector<canaan::avalon::decoder::pool_t> pools = pools_;
    std::stable_sort(pools.begin(), pools.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    const auto active =
        std::find_if(pools.begin(), pools.end(), [](const auto& pool) { return pool.active; });
    if (active != pools.end()) {
        status.state = data::mining::state_t::mining;
        status.pool = active->url;
        const auto dot = active->user.find('.');
        if (dot == std::string::npos) {
            status.user = active->user;
        } else {
            status.user = active->user.substr(0, dot);
            status.worker = active->user.substr(dot + 1);
        }
    }
    status.worker_name = worker_name_;
    status.firmware = version_;
    for (const auto fan : stats_.fans) {
        status.fans.push_back({"", common::numbers::clamp_to_uint32(fan)});
    }
    status.uptime = stats_.elapsed;
    status.ip = host_;

    data::mining::board_t board;
    board.id = stats_.id;
    board.name = "BOARD x " + std::to_string(stats_.board_count);
    board.kind = 10;
    board.state = data::mining::state_t::mining;
    board.algorithm = 1;
    board.hashrate = stats_.hashrate;
    board.temperatures.push_back(
        {"chip", common::numbers::clamp_to_uint32(stats_.average_temperature)});
    status.boards.push_back(std::move(board));

    status.locate = locate_state_;
    status_handler(std::move(status));
}

} // namespace plugin
