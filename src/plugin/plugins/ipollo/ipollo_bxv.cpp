/*
 * Polls an iPollo miner through eight steps, each sending a JSON command over TCP or a ubus
 * JSON-RPC call over HTTP that carries the session id of the last login. decode_step decodes each
 * reply and stores a usable record in its member, and each step's renewal lets renewing_step log
 * in again and resend. locate and reboot take the same path through operation but keep nothing of
 * the reply. publish_status then builds the status record from the stored members. session_id_ and
 * every decoded member are read and written on the strand.
 */
#include "plugin/plugins/ipollo/ipollo_bxv.hpp"

#include "brv/log/logger.hpp"
#include "om_error.hpp"
#include "plugin/plugins/common/form_encoding.hpp"
#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/common/status_fields.hpp"
#include "plugin/plugins/ipollo/ipollo_bxv_matchers.hpp"

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <cassert>
#include <memory>

namespace plugin {

namespace decoder = ipollo::ipollo_bxv::decoder;

namespace {

// The miner's texts as it expects them, blanks included.
const std::string info_command = R"({"command":"ascset", "parameter":"0,info,null"})";
const std::string summary_command = R"({"command": "summary"})";
const std::string pools_command = R"({"command":"pools"})";
const std::string temperatures_command =
    R"({"command": "ascset", "parameter": "0,gettsensor,0x04"})";
const std::string fan_speeds_command =
    R"({"command": "ascset", "parameter": "0,getfanspeed,0x04"})";
// Uptime and LED read the same reply, each step with its own request.
const std::string status_command = R"({"command": "ascset", "parameter": "0,status,null"})";
const std::string login_target = "/cgi-bin/luci";
const std::string ubus_target = "/ubus";

// The literal stops inside the quoted parameter; the chosen value and the closing "\"}" complete
// the JSON text.
std::string locate_command(bool on) {
    return std::string(R"({"command": "ascset", "parameter": "0,setled,)") +
           (on ? "0x000101f4" : "0x00000000") + "\"}";
}

// A poll step sends its request at most twice and logs in at most twice;
// locate and reboot log in at most once.
constexpr std::uint8_t max_sends = 2;
constexpr std::uint8_t step_logins = 2;
constexpr std::uint8_t operation_logins = 1;

// Whole degrees, truncated toward zero (41.9 reads 41).
void append_degrees(std::vector<data::mining::value_t>& readings, const std::string& name,
                    const std::vector<double>& degrees) {
    // Each reading becomes its own value under the same name, so two chip sensors give two "chip"
    // entries.
    for (const double reading : degrees) {
        readings.push_back(
            {name, common::numbers::clamp_to_uint32(common::numbers::truncate_to_int32(reading))});
    }
}

} // namespace

// The return after the switch also catches any value no case names, which then reads as unusable.
base::reply_outcome ipollo_bxv::outcome_of(decoder::decode_status status) {
    switch (status) {
    case decoder::decode_status::ok:
        return reply_outcome::accepted;
    case decoder::decode_status::error_reply:
        return reply_outcome::refused;
    case decoder::decode_status::parse_failed:
    case decoder::decode_status::bad_format:
        break;
    }
    return reply_outcome::unusable;
}

const metadata_t& ipollo_bxv::descriptor() {
    static const metadata_t descriptor{"ipollo_bxv", {"ethash", "etchash"}, {}, 80};
    return descriptor;
}

base::request_function ipollo_bxv::command(std::string text) {
    return request(tcp_command(std::move(text)));
}

base::request_function ipollo_bxv::ubus_call(std::string object, std::string method,
                                             std::string arguments) {
    // The request is built when the returned function runs, not here, so a resend after a login
    // carries the new session id; the captured pointer keeps the plugin alive until then.
    auto self = std::static_pointer_cast<ipollo_bxv>(shared_from_this());
    return [self, object = std::move(object), method = std::move(method),
            arguments = std::move(arguments)](const reply_handler& handler) {
        // Sent from the strand, so the id is the one of the last login. It
        // goes into the JSON text as it is: the cookie matcher lets only
        // [a-z0-9] through.
        assert(self->strand_.running_in_this_thread());
        // With session id "abc", ubus_call("system", "reboot", "{}") posts
        // [{"jsonrpc":"2.0","method":"call","params":["abc","system","reboot",{}]}]; `arguments`
        // goes in as raw JSON, unquoted.
        const std::string body = R"([{"jsonrpc":"2.0","method":"call","params":[")" +
                                 self->session_id_ + R"(",")" + object + R"(",")" + method +
                                 R"(",)" + arguments + "]}]";
        self->send(http_post(self->port(), ubus_target, body, "application/json"), handler);
    };
}

// Each renewal logs in through login and allows max_sends sends. Only the ubus steps pass
// http_refusal, which sets http_unauthorized as the refusal error; the TCP command steps leave it
// unset.
base::renewal_t ipollo_bxv::relogin(std::uint8_t max_renewals, bool http_refusal) {
    auto self = std::static_pointer_cast<ipollo_bxv>(shared_from_this());
    renewal_t renewal;
    renewal.renew = [self](const completion& done) { self->login(done); };
    renewal.max_sends = max_sends;
    renewal.max_renewals = max_renewals;
    if (http_refusal) {
        renewal.refusal_error = om::make_error_code(om::errc::http_unauthorized);
    }
    return renewal;
}

// The form goes to login_port, not to port(); only the cookie of the reply is used.
void ipollo_bxv::login(const completion& done) {
    auto self = std::static_pointer_cast<ipollo_bxv>(shared_from_this());
    // Encoded, so that a "&" or "=" in a password cannot add or change a
    // field; the miner decodes them back.
    const auto [username, password] = credentials();
    const std::string form = "luci_username=" + common::http::form_encode(username) +
                             "&luci_password=" + common::http::form_encode(password);
    send_with_cookie(
        http_post(login_port, login_target, form, "application/x-www-form-urlencoded"),
        [self, done](std::string&& cookie, std::string&&, const boost::system::error_code& ec) {
            // The session id is read on the strand by every request that
            // carries it; it is written there too.
            boost::asio::dispatch(self->strand_, [self, done, cookie = std::move(cookie), ec] {
                assert(self->strand_.running_in_this_thread());
                // A transport error reaches `done` unchanged and leaves session_id_ as it was.
                if (ec) {
                    done(ec);
                    return;
                }
                const auto id = decoder::find_session_id(cookie);
                // A cookie without a matching id counts as unauthorized, and the previous session
                // id stays in place.
                if (!id) {
                    done(om::make_error_code(om::errc::plugin_unauthorized));
                    return;
                }
                self->session_id_ = std::string(*id);
                done(om::make_error_code(om::errc::success));
            });
        });
}

// Runs through renewing_step; the decoder's status is turned into the outcome that decides between
// accepting, renewing and giving up. Only an ok result overwrites the member, so a failed step
// leaves the record of the last good poll.
template <typename decoded_t>
void ipollo_bxv::decode_step(request_function send,
                             decoder::decode_result<decoded_t> (*decode)(const std::string&),
                             decoded_t ipollo_bxv::*member, const renewal_t& renewal,
                             const completion& done, std::uint8_t attempt) {
    auto self = std::static_pointer_cast<ipollo_bxv>(shared_from_this());
    renewing_step(
        std::move(send),
        [self, decode, member](const std::string& reply) {
            assert(self->strand_.running_in_this_thread());
            auto decoded = decode(reply);
            if (decoded.status == decoder::decode_status::ok) {
                (*self).*member = std::move(decoded.value);
            }
            return outcome_of(decoded.status);
        },
        renewal, attempt, done);
}

// algorithm_ only feeds publish_status, where "etc" selects etchash.
void ipollo_bxv::get_uci_config(const completion& done, std::uint8_t attempt) {
    // The web interface may refuse an expired session with 401 or 403.
    decode_step(ubus_call("uci", "get", R"({"config":"cgminer"})"), &decoder::decode_uci_config,
                &ipollo_bxv::algorithm_, relogin(step_logins, true), done, attempt);
}

void ipollo_bxv::get_info(const completion& done, std::uint8_t attempt) {
    decode_step(command(info_command), &decoder::decode_info, &ipollo_bxv::infos_,
                relogin(step_logins, false), done, attempt);
}

void ipollo_bxv::get_summary(const completion& done, std::uint8_t attempt) {
    decode_step(command(summary_command), &decoder::decode_summary, &ipollo_bxv::summaries_,
                relogin(step_logins, false), done, attempt);
}

void ipollo_bxv::get_pools(const completion& done, std::uint8_t attempt) {
    decode_step(command(pools_command), &decoder::decode_pools, &ipollo_bxv::pools_,
                relogin(step_logins, false), done, attempt);
}

void ipollo_bxv::get_temperatures(const completion& done, std::uint8_t attempt) {
    decode_step(command(temperatures_command), &decoder::decode_temperatures,
                &ipollo_bxv::temperatures_, relogin(step_logins, false), done, attempt);
}

void ipollo_bxv::get_fan_speeds(const completion& done, std::uint8_t attempt) {
    decode_step(command(fan_speeds_command), &decoder::decode_fan_speeds, &ipollo_bxv::fan_speeds_,
                relogin(step_logins, false), done, attempt);
}

// Uptime and LED decode the same command, but each step sends it separately and keeps its own
// member.
void ipollo_bxv::get_uptime(const completion& done, std::uint8_t attempt) {
    decode_step(command(status_command), &decoder::decode_uptime, &ipollo_bxv::uptimes_,
                relogin(step_logins, false), done, attempt);
}

void ipollo_bxv::get_led(const completion& done, std::uint8_t attempt) {
    decode_step(command(status_command), &decoder::decode_led, &ipollo_bxv::led_,
                relogin(step_logins, false), done, attempt);
}

// Binds each step with attempt 0, in the order listed.
void ipollo_bxv::retrieve_data(const completion& done) {
    auto self = std::static_pointer_cast<ipollo_bxv>(shared_from_this());
    using step_t = void (ipollo_bxv::*)(const completion&, std::uint8_t);
    // Every poll starts each step at its first attempt.
    const auto first = [self](step_t step) -> utils::async_step {
        return [self, step](utils::completion step_done) { ((*self).*step)(step_done, 0); };
    };
    run_poll(
        {
            first(&ipollo_bxv::get_uci_config),
            first(&ipollo_bxv::get_info),
            first(&ipollo_bxv::get_summary),
            first(&ipollo_bxv::get_pools),
            first(&ipollo_bxv::get_temperatures),
            first(&ipollo_bxv::get_fan_speeds),
            first(&ipollo_bxv::get_uptime),
            first(&ipollo_bxv::get_led),
        },
        done);
}

// Detection sends only the info command, with the same two-login renewal as a poll step.
void ipollo_bxv::detect(const completion& done) {
    get_info(done, 0);
}

// The reply is only logged and checked; `done` receives just the error code, and the attempt count
// starts at 0.
void ipollo_bxv::operation(request_function send,
                           decoder::decode_status (*check)(const std::string&),
                           const renewal_t& renewal, const operation_completion& done) {
    auto self = std::static_pointer_cast<ipollo_bxv>(shared_from_this());
    renewing_step(
        std::move(send),
        [self, check](const std::string& reply) {
            assert(self->strand_.running_in_this_thread());
            BRV_LOG_DEBUG(brv::log::outside(reply));
            return outcome_of(check(reply));
        },
        renewal, 0, [done](const boost::system::error_code& ec) { done(ec); });
}

void ipollo_bxv::locate(bool on, const operation_completion& done) {
    // The LED state is read back by the next poll rather than assumed here.
    operation(command(locate_command(on)), &decoder::check_command_reply,
              relogin(operation_logins, false), done);
}

// Reboot goes through ubus and so may be refused with HTTP 401 or 403, while locate is a TCP
// command.
void ipollo_bxv::reboot(const operation_completion& done) {
    operation(ubus_call("system", "reboot", "{}"), &decoder::check_ubus_reply,
              relogin(operation_logins, true), done);
}

// The sort reorders pools_ in place, so the stored list keeps priority order until the next poll
// replaces it.
void ipollo_bxv::publish_status() {
    auto status = new_status();
    // Priorities compare as unsigned numbers; of equal ones the miner's order
    // stands.
    std::stable_sort(pools_.begin(), pools_.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    common::status::set_active_pool(status, pools_, [](const auto& pool) { return pool.active; });
    if (!infos_.empty()) {
        // Only the first info record counts: model "X" and OS version "1.0" give "X/1.0".
        status.firmware = infos_.front().model + "/" + infos_.front().os_version;
    }
    if (!uptimes_.empty()) {
        status.uptime = common::numbers::clamp_to_uint32(uptimes_.front());
    }

    // One board a slot, but only when the three replies agree on the slots.
    const std::size_t boards = summaries_.size();
    // With 3 summaries, 3 temperature records and 2 fan records, neither boards nor fans are
    // published.
    if (boards != 0 && temperatures_.size() == boards && fan_speeds_.size() == boards) {
        // Any other value, including an empty one from a failed config step, selects ethash.
        const auto algorithm = algorithm_ == "etc" ? data::mining::algorithm::etchash
                                                   : data::mining::algorithm::ethash;
        for (std::size_t i = 0; i < boards; ++i) {
            data::mining::board_t board;
            board.id = std::to_string(i);
            board.name = "ASC_" + board.id;
            board.kind = data::mining::hash_board_kind;
            // Every published board is marked mining; no reply is consulted for its state.
            board.state = data::mining::state_t::mining;
            board.algorithm = algorithm;
            board.hashrate = summaries_[i].hashrate;
            append_degrees(board.temperatures, "pcb", temperatures_[i].pcb);
            append_degrees(board.temperatures, "chip", temperatures_[i].chip);
            // The fans of all boards are joined into one list in slot order, each reading under an
            // empty name.
            const auto fans = common::status::readings("", fan_speeds_[i]);
            status.fans.insert(status.fans.end(), fans.begin(), fans.end());
            status.boards.push_back(std::move(board));
        }
    }

    // Only the red LED is read, and only the blinking value counts as locate on.
    status.locate = led_.red_state == decoder::led_blinking;
    status_handler(std::move(status));
}

} // namespace plugin
