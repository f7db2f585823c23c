#pragma once

#include "plugin/base.hpp"
#include "plugin/plugins/canaan/canaan_avalon_decoder.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace plugin {

// Canaan Avalon: four JSON commands over plain TCP per poll; the machine is
// reported as a single board.
class canaan_avalon final : public base {
public:
    static const metadata_t& descriptor();

    static constexpr std::chrono::seconds default_request_deadline{2};

    explicit canaan_avalon(
        boost::asio::io_context& io_context,
        std::chrono::steady_clock::duration poll_interval = default_poll_interval,
        std::chrono::steady_clock::duration request_deadline = default_request_deadline);

    void detect(const completion& done) override;
    bool can_reboot() const override { return true; }
    bool can_set_username() const override { return false; }
    bool can_set_worker() const override { return false; }
    bool can_locate() const override { return true; }
    void reboot(const operation_completion& done) override;
    void locate(bool on, const operation_completion& done) override;
    const metadata_t& metadata() const override { return descriptor(); }
    void retrieve_data(const completion& done) override;
    void publish_status() override;

private:
    // One new client per request; it lives until it has answered.
    void tcp_request(const std::string& request, const reply_handler& handler);
    // Sends one command of a poll step.
    request_function command(const std::string& request);

    std::chrono::steady_clock::duration request_deadline_;

    // Decoded replies of the last successful steps; only touched on the strand.
    std::string version_;
    canaan::avalon::decoder::avalon_stats_t stats_;
    std::vector<canaan::avalon::decoder::pool_t> pools_;
    bool locate_state_ = false;
};

} // namespace plugin
