#include "plugin/plugins/bitmain/bitmain_antminer_s.hpp"

#include "plugin/plugins/common/status_fields.hpp"

#include <cmath>
#include <map>

namespace plugin {

namespace decoder = bitmain::antminer_s::decoder;

namespace {

const std::string version_command = R"({"command":"version"})";
const std::string stats_command = R"({"command":"stats"})";
const std::string pools_command = R"({"command":"pools"})";
const std::string blink_status_target = "/cgi-bin/get_blink_status.cgi";
const std::string blink_target = "/cgi-bin/blink.cgi";
const std::string reboot_target = "/cgi-bin/reboot.cgi";

std::string blink_body(bool on) {
    return std::string(R"({"blink":)") + (on ? "true" : "false") + "}";
}

// Hashes per second in one unit of the miner's rate_unit; 0 for a unit not
// known here, so an unknown unit reads as no hash rate rather than a wrong one.
double unit_factor(const std::string& unit) {
    static const std::map<std::string, double, std::less<>> factors{
        {"MH", 1e6}, {"GH", 1e9}, {"TH", 1e12}, {"PH", 1e15}};
    const auto factor = factors.find(unit);
    return factor == factors.end() ? 0.0 : factor->second;
}

} // namespace

const metadata_t& bitmain_antminer_s::descriptor() {
    static const metadata_t descriptor{"bitmain_series_s", {"sha256"}, {"t17", "s19"}, 4028};
    return descriptor;
}

void bitmain_antminer_s::retrieve_data(const completion& done) {
    auto self = std::static_pointer_cast<bitmain_antminer_s>(shared_from_this());
    run_poll({decoding_step(self, tcp_command(version_command), &decoder::decode_version,
                            &bitmain_antminer_s::version_),
              decoding_step(self, tcp_command(stats_command), &decoder::decode_stats,
                            &bitmain_antminer_s::stats_),
              decoding_step(self, tcp_command(pools_command), &decoder::decode_pools,
                            &bitmain_antminer_s::pools_),
              // The LED state is part of the poll: when the web interface
              // fails, the whole poll fails, whatever the command interface
              // said.
              decoding_step(self, http_get(web_port, blink_status_target), &decoder::decode_blink,
                            &bitmain_antminer_s::locate_state_)},
             done);
}

void bitmain_antminer_s::detect(const completion& done) {
    probe(tcp_command(version_command), &decoder::decode_version, done);
}

// The reply is not examined, and the LED state is read back by the next poll
// rather than assumed here.
void bitmain_antminer_s::locate(bool on, const operation_completion& done) {
    execute(http_post(web_port, blink_target, blink_body(on), "application/json"), done);
}

void bitmain_antminer_s::reboot(const operation_completion& done) {
    execute(http_get(web_port, reboot_target), done);
}

void bitmain_antminer_s::publish_status() {
    auto status = new_status();
    common::status::set_active_pool(status, pools_, [](const auto& pool) { return pool.active; });
    status.firmware = version_.type;
    status.fans = common::status::readings("", stats_.fans);
    status.uptime = stats_.elapsed;

    const double factor = unit_factor(stats_.rate_unit);
    for (const auto& chain : stats_.chains) {
        data::mining::board_t board;
        board.id = chain.index;
        board.name = stats_.id + "_" + chain.index;
        board.kind = data::mining::hash_board_kind;
        board.state = data::mining::state_t::mining;
        board.algorithm = data::mining::algorithm::sha256;
        // A huge rate times its unit can overflow; a non-finite figure would
        // break the reports built from it.
        const double hashrate = chain.rate * factor;
        board.hashrate = std::isfinite(hashrate) ? hashrate : 0.0;
        board.temperatures = common::status::readings("pcb", chain.pcb);
        const auto chip = common::status::readings("chip", chain.chip);
        board.temperatures.insert(board.temperatures.end(), chip.begin(), chip.end());
        status.boards.push_back(std::move(board));
    }

    status.locate = locate_state_;
    status_handler(std::move(status));
}

} // namespace plugin
