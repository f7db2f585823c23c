#pragma once

#include "plugin/base.hpp"
#include "plugin/plugins/iceriver/iceriver_kas_decoder.hpp"

#include <string>

namespace plugin {

// IceRiver KAS: the miner's web user panel on the configured port, with HTTP
// Digest and the configured credentials. One form posted to one page serves
// everything: the status query, the locate switch and the reboot.
class iceriver_kas final : public base {
public:
    static const metadata_t& descriptor();

    using base::base;

    void detect(const completion& done) override;
    bool can_reboot() const override { return true; }
    bool can_set_username() const override { return false; }
    bool can_set_worker() const override { return false; }
    // The panel can switch the LED, but the remote server is not offered it.
    bool can_locate() const override { return false; }
    void reboot(const operation_completion& done) override;
    void locate(bool on, const operation_completion& done) override;
    const metadata_t& metadata() const override { return descriptor(); }
    void retrieve_data(const completion& done) override;
    void publish_status() override;

private:
    // A form posted to the user panel.
    request_t post_form(std::string body) const;
    utils::async_step status_step();

    // The record of the last successful status step; only touched on the
    // strand.
    iceriver::iceriver_kas::decoder::userpanel_t panel_;
};

} // namespace plugin
