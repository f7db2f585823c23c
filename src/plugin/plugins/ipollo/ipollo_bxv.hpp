#pragma once

#include "plugin/base.hpp"
#include "plugin/plugins/ipollo/ipollo_bxv_decoder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace plugin {

// iPollo BXV: the mining configuration over the web interface's ubus JSON-RPC
// and seven JSON commands over plain TCP, all on the configured port. The
// ubus calls carry the session id of a LuCI login on port 80; a request the
// miner refuses leads to a new login and one more try.
class ipollo_bxv final : public base {
public:
    static const metadata_t& descriptor();

    // LuCI is served on the web port, whatever port is configured.
    static constexpr std::uint16_t login_port = 80;

    using base::base;

    // The info step alone; keeps the infos it decoded.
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
    // A refusal ("error" in the reply) asks for a new login; anything but a
    // decoded reply is unusable.
    static reply_outcome outcome_of(ipollo::ipollo_bxv::decoder::decode_status status);

    // The steps of a poll, at their attempt (the logins so far in this step).
    void get_uci_config(const completion& done, std::uint8_t attempt);
    void get_info(const completion& done, std::uint8_t attempt);
    void get_summary(const completion& done, std::uint8_t attempt);
    void get_pools(const completion& done, std::uint8_t attempt);
    void get_temperatures(const completion& done, std::uint8_t attempt);
    void get_fan_speeds(const completion& done, std::uint8_t attempt);
    void get_uptime(const completion& done, std::uint8_t attempt);
    void get_led(const completion& done, std::uint8_t attempt);

    // A step whose decoded reply is kept in `member`.
    template <typename decoded_t>
    void
    decode_step(request_function send,
                ipollo::ipollo_bxv::decoder::decode_result<decoded_t> (*decode)(const std::string&),
                decoded_t ipollo_bxv::*member, const renewal_t& renewal, const completion& done,
                std::uint8_t attempt);
    // A command, locate or reboot, whose reply `check` judges.
    void operation(request_function send,
                   ipollo::ipollo_bxv::decoder::decode_status (*check)(const std::string&),
                   const renewal_t& renewal, const operation_completion& done);

    request_function command(std::string text);
    // A ubus call on the configured port with the session id current when it
    // is sent.
    request_function ubus_call(std::string object, std::string method, std::string arguments);
    // A new login when the miner refuses: at most twice in a poll step, once
    // for an operation; `http_refusal` when the web interface refuses with
    // 401 or 403 rather than a JSON-RPC error.
    renewal_t relogin(std::uint8_t max_renewals, bool http_refusal);
    // The LuCI form login; a session id in its cookie becomes `session_id_`.
    void login(const completion& done);

    // Decoded replies of the last successful steps, and the session id of
    // the last successful login; only touched on the strand. Nothing is
    // cleared between polls, nor by `configure`.
    std::vector<ipollo::ipollo_bxv::decoder::summary_t> summaries_;
    std::vector<ipollo::ipollo_bxv::decoder::pool_t> pools_;
    std::vector<ipollo::ipollo_bxv::decoder::info_t> infos_;
    std::vector<ipollo::ipollo_bxv::decoder::temperature_t> temperatures_;
    std::vector<std::vector<std::int32_t>> fan_speeds_;
    std::vector<std::int32_t> uptimes_;
    std::string algorithm_;
    ipollo::ipollo_bxv::decoder::led_t led_;
    std::string session_id_;
};

} // namespace plugin
