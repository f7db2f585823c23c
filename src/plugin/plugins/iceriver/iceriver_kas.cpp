#include "plugin/plugins/iceriver/iceriver_kas.hpp"

#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/common/status_fields.hpp"

namespace plugin {

namespace decoder = iceriver::iceriver_kas::decoder;

namespace {

const std::string panel_target = "/user/userpanel";
const std::string form_content_type = "application/x-www-form-urlencoded";
const std::string status_form = "post=4";
const std::string reboot_form = "locate=0&post=3";

std::string locate_form(bool on) {
    return std::string("locate=") + (on ? "1" : "0") + "&post=5";
}

// Temperatures are reported as whole degrees, cut toward zero; below zero
// reads 0.
std::uint32_t whole_degrees(double temperature) {
    return common::numbers::clamp_to_uint32(common::numbers::truncate_to_int32(temperature));
}

} // namespace

const metadata_t& iceriver_kas::descriptor() {
    static const metadata_t descriptor{"iceriver_kas", {"kheavyhash"}, {}, 80};
    return descriptor;
}

request_t iceriver_kas::post_form(std::string body) const {
    return http_post(port(), panel_target, std::move(body), form_content_type);
}

utils::async_step iceriver_kas::status_step() {
    auto self = std::static_pointer_cast<iceriver_kas>(shared_from_this());
    return decoding_step(self, post_form(status_form), &decoder::decode_userpanel,
                         &iceriver_kas::panel_);
}

void iceriver_kas::retrieve_data(const completion& done) {
    run_poll({status_step()}, done);
}

// A scanned plugin is never started: the status step serves as it is, and
// the record it keeps is never published.
void iceriver_kas::detect(const completion& done) {
    status_step()(done);
}

// Only the transport result counts: the panel's answer to a form says nothing
// reliable, and the LED state is read back by the next poll.
void iceriver_kas::locate(bool on, const operation_completion& done) {
    send(post_form(locate_form(on)),
         [done](std::string&&, const boost::system::error_code& ec) { done(ec); });
}

void iceriver_kas::reboot(const operation_completion& done) {
    send(post_form(reboot_form),
         [done](std::string&&, const boost::system::error_code& ec) { done(ec); });
}

void iceriver_kas::publish_status() {
    auto status = new_status();
    common::status::set_active_pool(status, panel_.pools,
                                    [](const decoder::pool_t& pool) { return pool.connect; });
    status.firmware = panel_.firmware;
    status.fans = common::status::readings("", panel_.fans);
    status.uptime = panel_.uptime;
    status.locate = panel_.locate_state;

    for (const auto& [number, entry] : panel_.boards) {
        data::mining::board_t board;
        board.id = std::to_string(number);
        board.name = "BOARD_" + board.id;
        board.kind = data::mining::hash_board_kind;
        board.state = entry.state ? data::mining::state_t::mining : data::mining::state_t::unknown;
        board.algorithm = data::mining::algorithm::kheavyhash;
        board.hashrate = entry.hashrate;
        board.temperatures = {{"int", whole_degrees(entry.intmp)},
                              {"out", whole_degrees(entry.outtmp)}};
        status.boards.push_back(std::move(board));
    }
    status_handler(std::move(status));
}

} // namespace plugin
