#pragma once

#include "brvmws/outgoing.hpp"
#include "data/mining/status.hpp"

#include <cstdint>
#include <vector>

// How one miner is presented as a rig: the login and the state derived from
// its last status record. The value lists of the state carry no names; their
// order is that of the login's descriptors, so both are built here.
namespace brvmws {

// The code the server knows for a miner's or a board's state.
std::uint8_t state_code(data::mining::state_t state) noexcept;

// Which of the rig's mutable properties exist, i.e. which device handlers
// the session has. The state's mutable values follow this, in the order the
// session registers the properties: user name, worker name, locate.
struct rig_mutables_t {
    bool username = false;
    bool worker = false;
    bool locate = false;
};

// What the login declares of the rig's readings: the rig's own (fans, power)
// and each board with its readings. Every later state sends its values by
// position against it, so a status of another layout needs a new login.
struct rig_layout_t {
    std::vector<dynamic_property> readings;
    std::vector<device_descriptor> devices;

    bool operator==(const rig_layout_t&) const = default;
};

rig_layout_t make_layout(const data::mining::status_t& status);

// The state of the rig. A hash rate that is not a finite number goes out as
// 0.0: the JSON writer cannot write it.
miner_state make_state(const data::mining::status_t& status, const rig_mutables_t& mutables = {});

// The login of the rig with the properties and actions the session
// registered for it, in registration order. Its state is
// make_state(status, mutables).
login make_login(const data::mining::status_t& status, std::vector<property_descriptor> properties,
                 std::vector<action_descriptor> actions, const rig_mutables_t& mutables = {});

// The descriptors the session registers, under the ids it hands out.
property_descriptor username_property(std::uint32_t prop_id);
property_descriptor worker_property(std::uint32_t prop_id);
property_descriptor locate_property(std::uint32_t prop_id);
action_descriptor restart_action(std::uint32_t action_id);

} // namespace brvmws
