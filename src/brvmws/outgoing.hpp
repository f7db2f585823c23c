#pragma once

#include "brvmws/value.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

// The records the rig sends to the remote-management server and the
// descriptors its login carries. Their JSON form is the encoder's.
namespace brvmws {

// A reading of the rig or of a device; an empty unit means none.
struct dynamic_property {
    std::string name;
    std::string unit;

    bool operator==(const dynamic_property&) const = default;
};

struct static_property {
    std::string name;
    std::string text;

    bool operator==(const static_property&) const = default;
};

// The kinds of a settable value. The alternative index is the kind number
// the server sees as "type".
struct int_property {
    std::uint32_t prop_id = 0;
    std::uint32_t display_group = 0;
    std::string display_name;
    std::string display_unit;
    std::int32_t default_value = 0;
    std::int32_t min = 0;
    std::int32_t max = 0;

    bool operator==(const int_property&) const = default;
};

struct bool_property {
    std::uint32_t prop_id = 0;
    std::uint32_t display_group = 0;
    std::string display_name;
    bool default_value = false;

    bool operator==(const bool_property&) const = default;
};

struct list_property {
    std::uint32_t prop_id = 0;
    std::uint32_t display_group = 0;
    std::string display_name;
    std::string display_unit;
    std::string default_value;
    std::vector<std::string> options;

    bool operator==(const list_property&) const = default;
};

struct string_property {
    std::uint32_t prop_id = 0;
    std::uint32_t display_group = 0;
    std::string display_name;
    std::string default_value;
    std::uint32_t max_length = 0;
    std::string range_text;

    bool operator==(const string_property&) const = default;
};

using property_descriptor =
    std::variant<int_property, bool_property, list_property, string_property>;

// The kinds of an action parameter, in the order of the property kinds.
struct int_parameter {
    std::string display_name;
    std::string display_unit;
    std::int32_t default_value = 0;
    std::int32_t min = 0;
    std::int32_t max = 0;

    bool operator==(const int_parameter&) const = default;
};

struct bool_parameter {
    std::string display_name;
    bool default_value = false;

    bool operator==(const bool_parameter&) const = default;
};

// No action of this system has a list parameter; the server never receives
// its fields (it is written as an empty object).
struct list_parameter {
    std::string display_name;
    std::string display_unit;
    std::string default_value;
    std::vector<std::string> options;

    bool operator==(const list_parameter&) const = default;
};

struct string_parameter {
    std::string display_name;
    std::string default_value;
    std::uint32_t max_length = 0;
    std::string range_text;

    bool operator==(const string_parameter&) const = default;
};

using parameter_descriptor =
    std::variant<int_parameter, bool_parameter, list_parameter, string_parameter>;

struct action_descriptor {
    std::uint32_t action_id = 0;
    std::uint32_t display_group = 0;
    std::string display_name;
    std::vector<parameter_descriptor> parameters;

    bool operator==(const action_descriptor&) const = default;
};

struct device_descriptor {
    std::string device_id;
    std::string device_class;
    std::string name;
    std::vector<static_property> optional;
    std::vector<dynamic_property> optional_dynamic_properties;
    std::vector<property_descriptor> optional_mutable_properties;
    std::vector<action_descriptor> actions;

    bool operator==(const device_descriptor&) const = default;
};

// The state of one device; its value lists follow the order of the device's
// descriptor in the login.
struct device_state {
    std::uint8_t code = 0;
    std::map<std::uint16_t, double> hashrates; // algorithm number to hashes per second
    std::vector<std::string> values;
    std::vector<value> mutable_values;

    bool operator==(const device_state&) const = default;
};

// The rig's state. The n-th entry of each list belongs to the n-th device,
// dynamic property or mutable property of the login; no mutable values means
// they have not changed since they were last sent.
struct miner_state {
    std::uint8_t code = 0;
    std::string worker;
    std::vector<device_state> devices;
    std::vector<std::string> dynamic_values;
    std::vector<value> mutable_values;

    bool operator==(const miner_state&) const = default;
};

struct login {
    std::string rig_id;
    std::string btc; // the mining address
    std::string worker;
    std::vector<std::string> version;
    std::vector<dynamic_property> optional_dynamic_properties;
    std::vector<property_descriptor> optional_mutable_properties;
    std::vector<action_descriptor> actions;
    std::vector<device_descriptor> devices;
    miner_state state;

    bool operator==(const login&) const = default;
};

// The answer to a command that is carried out (or refused) as a whole; the
// message text is always sent.
struct executed {
    std::int32_t id = 0;
    std::int32_t code = 0;
    std::string message;

    bool operator==(const executed&) const = default;
};

// The answers to miner.set.mutable and miner.call.action; both go out as
// "executed" and leave out an empty message text.
struct set_mutable_response {
    std::int32_t id = 0;
    std::int32_t code = 0;
    std::string message;

    bool operator==(const set_mutable_response&) const = default;
};

struct call_action_response {
    std::int32_t id = 0;
    std::int32_t code = 0;
    std::string message;

    bool operator==(const call_action_response&) const = default;
};

} // namespace brvmws
