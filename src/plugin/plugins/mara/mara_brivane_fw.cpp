/*
 * Drives a miner through its REST interface. retrieve_data runs six GET steps, each pairing a
 * request with a decoder and the member that keeps the decoded reply. publish_status later turns
 * those members into one status record. detect runs the overview step alone, and locate and reboot
 * each send one JSON POST through execute. The members are the only state shared between polling
 * and publishing.
 */
#include "plugin/plugins/mara/mara_brivane_fw.hpp"

#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/common/status_fields.hpp"

#include <cmath>
#include <string>

namespace plugin {

namespace decoder = mara::brivane_fw::decoder;

namespace {

// Request targets, all relative to the configured port. The locate target serves both the GET that
// reads the LED and the POST that sets it.
const std::string brief_target = "/vorkam/v1/brief";
const std::string overview_target = "/vorkam/v1/overview";
const std::string hashboards_target = "/vorkam/v1/hashboards";
const std::string pools_target = "/vorkam/v1/pools";
const std::string fans_target = "/vorkam/v1/fans";
const std::string locate_target = "/vorkam/v1/locate_miner";
const std::string maintenance_target = "/vorkam/v1/maintenance";
const std::string json_content_type = "application/json";
const std::string reboot_body = R"({"type":"reboot"})";

// Built by concatenation, so on gives {"blinking":true} and off gives {"blinking":false}.
std::string locate_body(bool on) {
    return std::string(R"({"blinking":)") + (on ? "true" : "false") + "}";
}

// Whole watts, cut toward zero and kept in the int32 range; below zero reads
// 0 once published.
std::int32_t whole_watts(double power) {
    return common::numbers::truncate_to_int32(power);
}

} // namespace

const metadata_t& mara_brivane_fw::descriptor() {
    static const metadata_t descriptor{"mara_brivane_fw", {"sha256"}, {}, 80};
    return descriptor;
}

// Kept apart from retrieve_data so that detect can run the same request and decoder on its own;
// the decoded reply lands in overview_.
utils::async_step mara_brivane_fw::overview_step() {
    auto self = std::static_pointer_cast<mara_brivane_fw>(shared_from_this());
    return decoding_step(self, http_get(port(), overview_target), &decoder::decode_overview,
                         &mara_brivane_fw::overview_);
}

void mara_brivane_fw::retrieve_data(const completion& done) {
    auto self = std::static_pointer_cast<mara_brivane_fw>(shared_from_this());
    // Each step has its own target and decoder. The brief fills elapsed_, and the others fill
    // overview_, hashboards_, pools_, fans_ and blinking_, in the order listed.
    run_poll({decoding_step(self, http_get(port(), brief_target), &decoder::decode_brief,
                            &mara_brivane_fw::elapsed_),
              overview_step(),
              decoding_step(self, http_get(port(), hashboards_target), &decoder::decode_hashboards,
                            &mara_brivane_fw::hashboards_),
              decoding_step(self, http_get(port(), pools_target), &decoder::decode_pools,
                            &mara_brivane_fw::pools_),
              decoding_step(self, http_get(port(), fans_target), &decoder::decode_fans,
                            &mara_brivane_fw::fans_),
              decoding_step(self, http_get(port(), locate_target), &decoder::decode_blinking,
                            &mara_brivane_fw::blinking_)},
             done);
}

// A scanned plugin is never started: the overview step serves as it is, and
// the record it keeps is never published.
void mara_brivane_fw::detect(const completion& done) {
    overview_step()(done);
}

// The LED state is read back by the next poll rather than assumed here.
void mara_brivane_fw::locate(bool on, const operation_completion& done) {
    execute(http_post(port(), locate_target, locate_body(on), json_content_type), done);
}

void mara_brivane_fw::reboot(const operation_completion& done) {
    execute(http_post(port(), maintenance_target, reboot_body, json_content_type), done);
}

void mara_brivane_fw::publish_status() {
    auto status = new_status();
    // A pool counts as a candidate only when its status was exactly "Alive"; set_active_pool
    // decides how one is picked among several.
    common::status::set_active_pool(status, pools_,
                                    [](const decoder::pool_t& pool) { return pool.alive; });
    status.firmware = overview_.version_firmware;
    // Fan names come from the reply's index, not the position in the list, so fans indexed 1 and 3
    // read "Fan 1" and "Fan 3".
    for (const auto& fan : fans_) {
        status.fans.push_back({"Fan " + std::to_string(fan.index),
                               common::numbers::clamp_to_uint32(fan.current_speed)});
    }

    // Summed as the firmware's own figures are: whole watts after every
    // addition (1500.9 + 1499.6 gives 2999).
    std::int32_t power = 0;
    for (const auto& hashboard : hashboards_) {
        power = whole_watts(power + hashboard.power_consumption_estimated);

        data::mining::board_t board;
        board.id = std::to_string(hashboard.index);
        board.name = "Hashboard " + board.id;
        board.kind = data::mining::hash_board_kind;
        board.state = data::mining::state_t::mining;
        board.algorithm = data::mining::algorithm::sha256;
        // The reply gives giga-hashes per second; a product too large for a
        // double would break the reports built from it.
        const double hashrate = hashboard.hashrate_average * 1e9;
        // For example, 110 giga-hashes per second become 1.1e11; an infinite or NaN product reads
        // 0.
        board.hashrate = std::isfinite(hashrate) ? hashrate : 0.0;
        // PCB readings come first, then chip readings, all in one list: two PCB readings and one
        // chip reading give "PCB 0", "PCB 1", "Chip 0".
        for (std::size_t i = 0; i < hashboard.temperature_pcb.size(); ++i) {
            board.temperatures.push_back(
                {"PCB " + std::to_string(i),
                 common::numbers::clamp_to_uint32(hashboard.temperature_pcb[i])});
        }
        for (std::size_t i = 0; i < hashboard.temperature_chip.size(); ++i) {
            board.temperatures.push_back(
                {"Chip " + std::to_string(i),
                 common::numbers::clamp_to_uint32(hashboard.temperature_chip[i])});
        }
        // Each board's figure is cut on its own, apart from the running total, so a board at
        // 1500.9 reads 1500.
        board.power =
            common::numbers::clamp_to_uint32(whole_watts(hashboard.power_consumption_estimated));
        status.boards.push_back(std::move(board));
    }
    status.power = common::numbers::clamp_to_uint32(power);
    // Uptime is the brief's seconds since start, and locate is the LED state last read back, not
    // the one last requested.
    status.uptime = elapsed_;
    status.locate = blinking_;
    status_handler(std::move(status));
}

} // namespace plugin
