// The model of a vendor plugin; a new vendor follows its pattern, not its
// code: a descriptor, the commands as literal texts, the poll as a table of
// `decoding_step`s (request, pure decoder, member), and `publish_status`
// built from the shared pieces of plugins/common. The decoders are pure
// `decode_*` functions in the vendor's `_decoder` file.
#include "plugin/plugins/canaan/canaan_avalon.hpp"

#include "plugin/plugins/common/status_fields.hpp"

namespace plugin {

namespace {

const std::string version_command = R"({"command":"version"})";
const std::string stats_command = R"({"command":"stats"})";
const std::string pools_command = R"({"command":"pools"})";
const std::string led_query_command = R"({"command":"ascset","parameter":"0,led,1-255"})";
const std::string restart_command = R"({"command":"restart"})";

std::string locate_command(bool on) {
    return std::string(R"({"command":"ascset","parameter":"0,led,1-)") + (on ? "1" : "0") + "\"}";
}

} // namespace

const metadata_t& canaan_avalon::descriptor() {
    static const metadata_t descriptor{"canaan_avalon", {"sha256"}, {"1246", "1346"}, 4028};
    return descriptor;
}

void canaan_avalon::retrieve_data(const completion& done) {
    namespace decoder = canaan::avalon::decoder;
    auto self = std::static_pointer_cast<canaan_avalon>(shared_from_this());
    run_poll(
        {
            decoding_step(self, tcp_command(version_command), &decoder::decode_product,
                          &canaan_avalon::version_),
            decoding_step(self, tcp_command(stats_command), &decoder::decode_stats,
                          &canaan_avalon::stats_),
            decoding_step(self, tcp_command(pools_command), &decoder::decode_pools,
                          &canaan_avalon::pools_),
            decoding_step(self, tcp_command(led_query_command), &decoder::decode_led,
                          &canaan_avalon::locate_state_),
        },
        done);
}

void canaan_avalon::detect(const completion& done) {
    probe(tcp_command(version_command), &canaan::avalon::decoder::decode_product, done);
}

void canaan_avalon::locate(bool on, const operation_completion& done) {
    execute(tcp_command(locate_command(on)), &canaan::avalon::decoder::decode_command_status, done);
}

void canaan_avalon::reboot(const operation_completion& done) {
    execute(tcp_command(restart_command), &canaan::avalon::decoder::decode_restart_status, done);
}

void canaan_avalon::publish_status() {
    auto status = new_status();
    common::status::set_active_pool(status, pools_, [](const auto& pool) { return pool.active; });
    status.firmware = version_;
    status.fans = common::status::readings("", stats_.fans);
    status.uptime = stats_.elapsed;

    // The whole machine is one board.
    data::mining::board_t board;
    board.id = stats_.id;
    board.name = "BOARD x " + std::to_string(stats_.board_count);
    board.kind = data::mining::hash_board_kind;
    board.state = data::mining::state_t::mining;
    board.algorithm = data::mining::algorithm::sha256;
    board.hashrate = stats_.hashrate;
    board.temperatures = common::status::readings("chip", {stats_.average_temperature});
    status.boards.push_back(std::move(board));

    status.locate = locate_state_;
    status_handler(std::move(status));
}

} // namespace plugin
