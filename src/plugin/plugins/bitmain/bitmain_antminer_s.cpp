#include "plugin/plugins/bitmain/bitmain_antminer_s.hpp"

#include "brv/log/logger.hpp"
#include "om_error.hpp"
#include "plugin/plugins/common/http_request_response.hpp"
#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/common/tcp_write_response.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace plugin {

namespace decoder = bitmain::antminer_s::decoder;

namespace {

const std::string version_command = R"({"command":"version"})";
const std::string stats_command = R"({"command":"stats"})";
const std::string pools_command = R"({"command":"pools"})";
const std::string blink_status_target = "/cgi-bin/get_blink_status.cgi";
const std::string blink_target = "/cgi-bin/blink.cgi";
const std::string reboot_target = "/cgi-bin/reboot.cgi";

std::string blink_body(bool on) {
    return std::string(R"({"blink":)") + (on ? "true" : "false") + "}";
}

// Hashes per second in one unit of the miner's rate_unit; 0 for a unit not
// known here, so an unknown unit reads as no hash rate rather than a wrong one.
double unit_factor(const std::string& unit) {
    static const std::map<std::string, double, std::less<>> factors{
        {"MH", 1e6}, {"GH", 1e9}, {"TH", 1e12}, {"PH", 1e15}};
    const auto factor = factors.find(unit);
    return factor == factors.end() ? 0.0 : factor->second;
}

std::vector<data::mining::value_t> named_readings(const std::string& name,
                                                  const std::vector<std::int32_t>& readings) {
    std::vector<data::mining::value_t> result;
    result.reserve(readings.size());
    for (const auto reading : readings) {
        result.push_back({name, common::numbers::clamp_to_uint32(reading)});
    }
    return result;
}

} // namespace

const metadata_t& bitmain_antminer_s::descriptor() {
    static const metadata_t descriptor{"bitmain_series_s", {"sha256"}, {"t17", "s19"}, 4028};
    return descriptor;
}

bitmain_antminer_s::bitmain_antminer_s(boost::asio::io_context& io_context,
                                       std::chrono::steady_clock::duration poll_interval,
                                       std::chrono::steady_clock::duration request_deadline)
    : base(io_context, poll_interval)
    , request_deadline_(request_deadline) {}

// The clients keep themselves alive through their own pending operations
// until they have called back. The handler handed to a client must not hold
// that client: the client keeps its handler until it calls it, so a request
// still pending when the event loop is torn down would keep itself alive for
// good.
void bitmain_antminer_s::tcp_request(const std::string& request, const reply_handler& handler) {
    std::make_shared<common::tcp::request_response_client>(io_context_, host_, port_,
                                                           request_deadline_)
        ->write(request, [handler](std::string&& reply, const boost::system::error_code& ec) {
            handler(std::move(reply), ec);
        });
}

void bitmain_antminer_s::http_get(const std::string& target, const reply_handler& handler) {
    std::make_shared<common::http::request_response_client>(io_context_, host_, web_port, username_,
                                                            password_, request_deadline_)
        ->get(target,
              [handler](std::string&&, std::string&& body, const boost::system::error_code& ec) {
                  handler(std::move(body), ec);
              });
}

void bitmain_antminer_s::http_post(const std::string& target, const std::string& body,
                                   const std::string& content_type, const reply_handler& handler) {
    std::make_shared<common::http::request_response_client>(io_context_, host_, web_port, username_,
                                                            password_, request_deadline_)
        ->post(
            target, body, content_type,
            [handler](std::string&&, std::string&& reply_body,
                      const boost::system::error_code& ec) { handler(std::move(reply_body), ec); });
}

void bitmain_antminer_s::retrieve_data(const completion& done) {
    BRV_LOG_INFO("Retrieving data from " << metadata().type << " " << host_ << ":" << port_);

    auto self = std::static_pointer_cast<bitmain_antminer_s>(shared_from_this());
    auto sequencer = std::make_shared<utils::async_sequencer>(io_context_);
    sequencer->add(decoding_step(
        self, [self](const reply_handler& handler) { self->tcp_request(version_command, handler); },
        &decoder::decode_version, &bitmain_antminer_s::version_));
    sequencer->add(decoding_step(
        self, [self](const reply_handler& handler) { self->tcp_request(stats_command, handler); },
        &decoder::decode_stats, &bitmain_antminer_s::stats_));
    sequencer->add(decoding_step(
        self, [self](const reply_handler& handler) { self->tcp_request(pools_command, handler); },
        &decoder::decode_pools, &bitmain_antminer_s::pools_));
    // The LED state is part of the poll: when the web interface fails, the
    // whole poll fails, whatever the command interface said.
    sequencer->add(decoding_step(
        self,
        [self](const reply_handler& handler) { self->http_get(blink_status_target, handler); },
        &decoder::decode_blink, &bitmain_antminer_s::locate_state_));

    sequencer->run([self, sequencer, done](const boost::system::error_code& ec) {
        if (ec && ec != boost::asio::error::operation_aborted) {
            BRV_LOG_ERROR("Data retrieval from " << self->metadata().type << " " << self->host_
                                                 << ":" << self->port_ << " '" << ec.message()
                                                 << "'");
        } else if (ec) {
            // Either the deadline of a request or our own stop: only the
            // former is worth a line.
            boost::asio::dispatch(self->strand_, [self, ec] {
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

void bitmain_antminer_s::detect(const completion& done) {
    auto self = std::static_pointer_cast<bitmain_antminer_s>(shared_from_this());
    tcp_request(version_command,
                [self, done](std::string&& reply, const boost::system::error_code& ec) {
                    if (ec) {
                        done(ec);
                        return;
                    }
                    boost::asio::dispatch(self->strand_, [self, done, reply = std::move(reply)] {
                        auto version = decoder::decode_version(reply);
                        if (!version) {
                            done(om::make_error_code(om::errc::plugin_request_response));
                            return;
                        }
                        self->version_ = std::move(*version);
                        done(om::make_error_code(om::errc::success));
                    });
                });
}

void bitmain_antminer_s::locate(bool on, const operation_completion& done) {
    // The reply is not examined, and the LED state is read back by the next
    // poll rather than assumed here.
    http_post(blink_target, blink_body(on), "application/json",
              [done](std::string&& reply, const boost::system::error_code& ec) {
                  BRV_LOG_DEBUG(brv::log::outside(reply));
                  done(ec);
              });
}

void bitmain_antminer_s::reboot(const operation_completion& done) {
    http_get(reboot_target, [done](std::string&& reply, const boost::system::error_code& ec) {
        BRV_LOG_DEBUG(brv::log::outside(reply));
        done(ec);
    });
}

void bitmain_antminer_s::publish_status() {
    data::mining::status_t status;

    std::vector<decoder::pool_t> pools = pools_;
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
    status.firmware = version_.type;
    for (const auto fan : stats_.fans) {
        status.fans.push_back({"", common::numbers::clamp_to_uint32(fan)});
    }
    status.uptime = stats_.elapsed;
    status.ip = host_;

    const double factor = unit_factor(stats_.rate_unit);
    for (const auto& chain : stats_.chains) {
        data::mining::board_t board;
        board.id = chain.index;
        board.name = stats_.id + "_" + chain.index;
        board.kind = 10;
        board.state = data::mining::state_t::mining;
        board.algorithm = 1;
        // A huge rate times its unit can overflow; a non-finite figure would
        // break the reports built from it.
        const double hashrate = chain.rate * factor;
        board.hashrate = std::isfinite(hashrate) ? hashrate : 0.0;
        board.temperatures = named_readings("pcb", chain.pcb);
        const auto chip = named_readings("chip", chain.chip);
        board.temperatures.insert(board.temperatures.end(), chip.begin(), chip.end());
        status.boards.push_back(std::move(board));
    }

    status.locate = locate_state_;
    status_handler(std::move(status));
}

} // namespace plugin
