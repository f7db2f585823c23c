#include "plugin/plugins/microbt/microbt_whatsminer.hpp"

#include "brv/log/logger.hpp"
#include "om_error.hpp"
#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/common/status_fields.hpp"

namespace plugin {

namespace decoder = microbt::whatsminer::decoder;

namespace {

// Each command is its prefix, the current sign and "\"}": literal bytes, no
// blanks, no line end.
const std::string version_prefix = R"({"cmd":"get_version","token":")";
const std::string summary_prefix = R"({"cmd":"summary","token":")";
const std::string edevs_prefix = R"({"cmd":"edevs","token":")";
const std::string pools_prefix = R"({"cmd":"pools","token":")";
const std::string led_state_prefix = R"({"cmd":"get_miner_info","info":"ledstat","token":")";
const std::string blink_prefix =
    R"({"cmd":"set_led","color":"red","period":500,"duration":200,"start":0,"token":")";
// The LED back to its normal behaviour.
const std::string led_auto_prefix = R"({"cmd":"set_led","param":"auto","token":")";
const std::string reboot_prefix = R"({"cmd":"reboot","token":")";
// The one command that goes in the clear.
const std::string token_request = R"({"cmd":"get_token"})";

std::string envelope(const std::string& data) {
    return R"({"enc":1,"data":")" + data + R"("})";
}

std::uint32_t reading(double value) {
    return common::numbers::clamp_to_uint32(common::numbers::truncate_to_int32(value));
}

} // namespace

const metadata_t& whatsminer::descriptor() {
    static const metadata_t descriptor{"microbt_whatsminer", {"sha256"}, {"M50"}, 0};
    return descriptor;
}

void whatsminer::configure(endpoint_t endpoint, credentials_t credentials) {
    auto fresh = std::make_shared<cipher_t>(credentials.password);
    {
        const std::lock_guard lock(cipher_mutex_);
        cipher_.swap(fresh);
    }
    base::configure(std::move(endpoint), std::move(credentials));
}

std::shared_ptr<whatsminer::cipher_t> whatsminer::cipher() const {
    const std::lock_guard lock(cipher_mutex_);
    return cipher_;
}

// The exchange's handlers run on the request clients' threads and hold only
// the plugin; every step takes the plugin's cipher as it is at that moment.
void whatsminer::send_command(const std::string& prefix, const reply_handler& handler) {
    auto self = std::static_pointer_cast<whatsminer>(shared_from_this());
    send(tcp_command(envelope(cipher()->encrypt_command(prefix))),
         [self, prefix, handler](std::string&& reply, const boost::system::error_code& ec) {
             if (ec) {
                 handler(std::move(reply), ec);
             } else if (const auto enciphered = decoder::decode_encrypted(reply)) {
                 handler(self->cipher()->decrypt(*enciphered), ec);
             } else {
                 // Key or sign refused (or a fresh cipher): a new token, then
                 // the command again.
                 self->fetch_token(prefix, handler);
             }
         });
}

void whatsminer::fetch_token(const std::string& prefix, const reply_handler& handler) {
    auto self = std::static_pointer_cast<whatsminer>(shared_from_this());
    send(tcp_command(token_request),
         [self, prefix, handler](std::string&& reply, const boost::system::error_code& ec) {
             if (ec) {
                 handler(std::move(reply), ec);
                 return;
             }
             const auto token = decoder::decode_token(reply);
             if (!token || !self->cipher()->derive(token->time, token->salt, token->newsalt)) {
                 // A token reply that gives no key must not pass for a reply
                 // to the command.
                 handler(std::move(reply), om::make_error_code(om::errc::plugin_request_response));
                 return;
             }
             self->send_envelope(prefix, handler);
         });
}

// The command sent again after a token exchange, with the sign just derived.
// Whatever comes back now goes to the handler.
void whatsminer::send_envelope(const std::string& prefix, const reply_handler& handler) {
    auto self = std::static_pointer_cast<whatsminer>(shared_from_this());
    send(tcp_command(envelope(cipher()->encrypt_command(prefix))),
         [self, handler](std::string&& reply, const boost::system::error_code& ec) {
             if (!ec) {
                 if (const auto enciphered = decoder::decode_encrypted(reply)) {
                     handler(self->cipher()->decrypt(*enciphered), ec);
                     return;
                 }
             }
             handler(std::move(reply), ec);
         });
}

base::request_function whatsminer::command(std::string prefix) {
    auto self = std::static_pointer_cast<whatsminer>(shared_from_this());
    return [self, prefix = std::move(prefix)](const reply_handler& handler) {
        self->send_command(prefix, handler);
    };
}

void whatsminer::retrieve_data(const completion& done) {
    auto self = std::static_pointer_cast<whatsminer>(shared_from_this());
    run_poll(
        {
            decoding_step(self, command(version_prefix), &decoder::decode_version,
                          &whatsminer::version_),
            decoding_step(self, command(summary_prefix), &decoder::decode_summary,
                          &whatsminer::summary_),
            decoding_step(self, command(edevs_prefix), &decoder::decode_edevs, &whatsminer::edevs_),
            decoding_step(self, command(pools_prefix), &decoder::decode_pools, &whatsminer::pools_),
            decoding_step(self, command(led_state_prefix), &decoder::decode_miner_info,
                          &whatsminer::miner_info_),
        },
        done);
}

void whatsminer::detect(const completion& done) {
    probe(command(version_prefix), &decoder::decode_version, done);
}

void whatsminer::execute_command(const std::string& prefix, const operation_completion& done) {
    send_command(prefix, [done](std::string&& reply, const boost::system::error_code& ec) {
        BRV_LOG_DEBUG(brv::log::outside(reply));
        if (!ec) {
            // A refused command ("check token err") is no command carried out.
            const auto outcome = decoder::decode_outcome(reply);
            if (outcome && *outcome != "S") {
                done(om::make_error_code(om::errc::plugin_request_response));
                return;
            }
        }
        done(ec);
    });
}

void whatsminer::locate(bool on, const operation_completion& done) {
    // The LED state is read back by the next poll rather than assumed here.
    execute_command(on ? blink_prefix : led_auto_prefix, done);
}

void whatsminer::reboot(const operation_completion& done) {
    execute_command(reboot_prefix, done);
}

void whatsminer::publish_status() {
    auto status = new_status();
    common::status::set_active_pool(status, pools_, [](const auto& pool) { return pool.active; });
    status.firmware = version_.platform + "/" + version_.fw_ver;
    status.fans = {{"in", summary_.fan_speed_in}, {"out", summary_.fan_speed_out}};
    status.power = summary_.power;
    status.uptime = summary_.elapsed;

    for (const auto& edev : edevs_) {
        data::mining::board_t board;
        board.id = edev.asc;
        board.name = (edev.asc.empty() ? "SLOT" : edev.asc) + "_" + std::to_string(edev.slot);
        board.kind = data::mining::hash_board_kind;
        board.state = edev.enabled ? data::mining::state_t::mining : data::mining::state_t::unknown;
        board.algorithm = data::mining::algorithm::sha256;
        board.hashrate = edev.hashrate;
        board.temperatures = {{"pcb", reading(edev.temperature)},
                              {"chip", reading(edev.chip_temp_avg)}};
        status.boards.push_back(std::move(board));
    }

    // Anything but the normal LED behaviour ("Auto" and "" included) is
    // taken for locate mode.
    status.locate = miner_info_.ledstat != "auto";
    status_handler(std::move(status));
}

} // namespace plugin
