/*
 * Builds the protocol records from a mining status: the login with its descriptors, and the
 * miner_state with its values. Each descriptor list and its value list are produced by parallel
 * code in the same order, so the n-th value lines up with the n-th descriptor, as miner_state
 * requires. state_code maps a status state to the protocol's number. Hashrates are cleaned so that
 * the encoder cannot refuse the state.
 */
#include "brvmws/rig_model.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace brvmws {
namespace {

// The unit of a temperature: the degree sign in UTF-8, then the letter C.
constexpr const char* degrees_celsius = "\xC2\xB0"
                                        "C";

// Readings go out as unsigned decimal texts.
std::string number_text(std::uint32_t number) {
    // Example: 65 gives "65".
    return std::to_string(number);
}

// "<name> <what>", or <what> alone for an unnamed reading.
std::string reading_name(const std::string& name, const char* what) {
    // Example: "Left" with "fan speed" gives "Left fan speed"; an empty name gives "fan speed".
    return name.empty() ? std::string(what) : name + " " + what;
}

// Order: Uptime, IP address, one entry per fan, then Power if present. make_state pushes
// dynamic_values in exactly this order.
std::vector<dynamic_property> rig_dynamic_properties(const data::mining::status_t& status) {
    std::vector<dynamic_property> properties{{"Uptime", "s"}, {"IP address", ""}};
    for (const auto& fan : status.fans) {
        properties.push_back({reading_name(fan.name, "fan speed"), "RPM"});
    }
    if (status.power) {
        properties.push_back({"Power", "W"});
    }
    return properties;
}

device_descriptor board_descriptor(const data::mining::board_t& board) {
    device_descriptor device;
    device.device_id = board.id;
    // Hash boards get class "10" and every other kind gets "0".
    device.device_class = board.kind == data::mining::hash_board_kind ? "10" : "0";
    device.name = board.name;
    for (const auto& temperature : board.temperatures) {
        // Temperatures come first and Power last, matching the order of the values in board_state.
        device.optional_dynamic_properties.push_back(
            {reading_name(temperature.name, "temperature"), degrees_celsius});
    }
    if (board.power) {
        device.optional_dynamic_properties.push_back({"Power", "W"});
    }
    return device;
}

device_state board_state(const data::mining::board_t& board) {
    device_state device;
    device.code = state_code(board.state);
    // Each board gives one entry keyed by its algorithm. A NaN or infinite rate becomes 0.0
    // because the encoder's real() throws on it, which would drop the whole message.
    device.hashrates.emplace(board.algorithm, std::isfinite(board.hashrate) ? board.hashrate : 0.0);
    for (const auto& temperature : board.temperatures) {
        device.values.push_back(number_text(temperature.value));
    }
    if (board.power) {
        device.values.push_back(number_text(*board.power));
    }
    return device;
}

} // namespace

std::uint8_t state_code(data::mining::state_t state) noexcept {
    // The cast makes the switch run on the underlying numbers, e.g. 0 gives 4, 4 gives 5, 6 gives
    // 7, and anything above 6 gives 0.
    switch (static_cast<std::uint8_t>(state)) {
    case 0:
        return 4;
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
        return 3;
    case 4:
        return 5;
    case 5:
        return 6;
    case 6:
        return 7;
    default:
        return 0;
    }
}

miner_state make_state(const data::mining::status_t& status, const rig_mutables_t& mutables) {
    miner_state state;
    state.code = state_code(status.state);
    state.worker = status.worker;
    for (const auto& board : status.boards) {
        state.devices.push_back(board_state(board));
    }
    // Uptime first and IP second, then the fans and the power, mirroring rig_dynamic_properties.
    state.dynamic_values = {number_text(status.uptime), status.ip};
    for (const auto& fan : status.fans) {
        state.dynamic_values.push_back(number_text(fan.value));
    }
    if (status.power) {
        state.dynamic_values.push_back(number_text(*status.power));
    }
    // Values are appended only for enabled mutables, in the order username, worker, locate. The
    // property list given to make_login must use the same order and the same flags.
    if (mutables.username) {
        state.mutable_values.emplace_back(status.user);
    }
    if (mutables.worker) {
        state.mutable_values.emplace_back(status.worker);
    }
    if (mutables.locate) {
        state.mutable_values.emplace_back(status.locate);
    }
    return state;
}

rig_layout_t make_layout(const data::mining::status_t& status) {
    rig_layout_t layout;
    layout.readings = rig_dynamic_properties(status);
    for (const auto& board : status.boards) {
        layout.devices.push_back(board_descriptor(board));
    }
    return layout;
}

// The layout and the state are both built from the same status, so the device and reading counts
// agree. The properties and actions are taken by value and moved in.
login make_login(const data::mining::status_t& status, std::vector<property_descriptor> properties,
                 std::vector<action_descriptor> actions, const rig_mutables_t& mutables) {
    login result;
    result.rig_id = status.worker_name;
    result.btc = status.user;
    result.worker = status.worker;
    result.version = {status.firmware};
    auto layout = make_layout(status);
    result.optional_dynamic_properties = std::move(layout.readings);
    result.optional_mutable_properties = std::move(properties);
    result.actions = std::move(actions);
    result.devices = std::move(layout.devices);
    result.state = make_state(status, mutables);
    return result;
}

property_descriptor username_property(std::uint32_t prop_id) {
    // A string property in display group 0 with an empty default and empty range text, limited to
    // 64 characters.
    return string_property{prop_id, 0, "User name", "", 64, ""};
}

property_descriptor worker_property(std::uint32_t prop_id) {
    return string_property{prop_id, 0, "Worker name", "", 64, ""};
}

property_descriptor locate_property(std::uint32_t prop_id) {
    return bool_property{prop_id, 0, "Locate", false};
}

action_descriptor restart_action(std::uint32_t action_id) {
    // With no parameters, the encoder writes "parameters":[] for this action.
    return {action_id, 0, "Rig restart", {}};
}

} // namespace brvmws
