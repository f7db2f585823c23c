#pragma once

#include "plugin/base.hpp"
#include "plugin/plugins/bitmain/bitmain_antminer_s_decoder.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace plugin {

// Bitmain Antminer S series: three JSON commands over plain TCP on the
// configured port, then the LED state page of the miner's web interface on
// port 80 (HTTP Digest with the configured credentials). Locate and reboot go
// through the web interface too.
class bitmain_antminer_s final : public base {
public:
    static const metadata_t& descriptor();

    // The CGI pages are served on the web port, whatever port is configured
    // for the command interface.
    static constexpr std::uint16_t web_port = 80;

    using base::base;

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
    // Decoded replies of the last successful steps; only touched on the
    // strand. Nothing is cleared between polls.
    bitmain::antminer_s::decoder::version_t version_;
    bitmain::antminer_s::decoder::stats_t stats_;
    std::vector<bitmain::antminer_s::decoder::pool_t> pools_;
    bool locate_state_ = false;
};

} // namespace plugin
