#pragma once

#include "plugin/base.hpp"
#include "plugin/plugins/canaan/canaan_avalon_decoder.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace plugin {

// Canaan Avalon: four JSON commands over plain TCP per poll; the machine is
// reported as a single board.
class canaan_avalon final : public base {
public:
    static const metadata_t& descriptor();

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
    // Decoded replies of the last successful steps; only touched on the strand.
    std::string version_;
    canaan::avalon::decoder::avalon_stats_t stats_;
    std::vector<canaan::avalon::decoder::pool_t> pools_;
    bool locate_state_ = false;
};

} // namespace plugin
