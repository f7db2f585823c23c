#pragma once

#include "plugin/base.hpp"
#include "plugin/plugins/microbt/microbt_whatsminer_cipher.hpp"
#include "plugin/plugins/microbt/microbt_whatsminer_decoder.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plugin {

// MicroBT Whatsminer: five JSON commands over plain TCP on the configured
// port per poll, each inside the enciphered envelope and signed with the
// access sign of the last token exchange. The machine's hash boards are its
// slots.
class whatsminer final : public base {
public:
    static const metadata_t& descriptor();

    using base::base;

    // A new cipher for the password (no key, no sign yet), then the base's.
    void configure(endpoint_t endpoint, credentials_t credentials) override;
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

    // Sends the command `prefix` + sign + "\"}" in the envelope and calls
    // `handler` once with the reply (deciphered when it came enciphered). A
    // reply outside the envelope means the miner refused key or sign: the
    // token is fetched, key and sign derived anew, and the command sent once
    // more with the new sign. An unusable token reply ends the exchange with
    // code 4 and derives nothing. Each connection is a request of its own,
    // under its own deadline.
    void send_command(const std::string& prefix, const reply_handler& handler);

private:
    using cipher_t = microbt::whatsminer::cipher::Cipher;

    // The cipher of the last `configure`: exchanges in flight switch to a
    // new one as soon as it is there.
    std::shared_ptr<cipher_t> cipher() const;
    void send_envelope(const std::string& prefix, const reply_handler& handler);
    void fetch_token(const std::string& prefix, const reply_handler& handler);
    // A poll step's request: the command of that prefix.
    request_function command(std::string prefix);
    // Locate and reboot: the exchange's result, or code 4 when the miner
    // answered with a status other than "S".
    void execute_command(const std::string& prefix, const operation_completion& done);

    mutable std::mutex cipher_mutex_;
    std::shared_ptr<cipher_t> cipher_ = std::make_shared<cipher_t>(std::string{});

    // Decoded replies of the last successful steps; only touched on the
    // strand. Nothing is cleared between polls.
    microbt::whatsminer::decoder::version_t version_;
    microbt::whatsminer::decoder::summary_t summary_;
    std::vector<microbt::whatsminer::decoder::edev_t> edevs_;
    std::vector<microbt::whatsminer::decoder::pool_t> pools_;
    microbt::whatsminer::decoder::miner_info_t miner_info_;
};

} // namespace plugin
