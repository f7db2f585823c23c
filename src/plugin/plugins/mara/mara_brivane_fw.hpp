#pragma once

#include "plugin/base.hpp"
#include "plugin/plugins/mara/mara_brivane_fw_decoder.hpp"

#include <cstdint>
#include <vector>

namespace plugin {

// Miners that run the MARA firmware: its REST interface under "/vorkam/v1/"
// on the configured port, with HTTP Digest and the configured credentials.
// Six GETs a poll; locate and reboot are POSTs of small JSON bodies.
class mara_brivane_fw final : public base {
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
    utils::async_step overview_step();

    // Decoded replies of the last successful steps; only touched on the
    // strand. Nothing is cleared between polls.
    std::uint32_t elapsed_ = 0;
    mara::brivane_fw::decoder::overview_t overview_;
    std::vector<mara::brivane_fw::decoder::hashboard_t> hashboards_;
    std::vector<mara::brivane_fw::decoder::pool_t> pools_;
    std::vector<mara::brivane_fw::decoder::fan_t> fans_;
    bool blinking_ = false;
};

} // namespace plugin
