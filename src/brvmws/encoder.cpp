/*
 * Turns one message into compact JSON text. encode visits the message variant and calls the
 * write_message overload for its alternative; any alternative without an overload reaches the
 * catch-all template, which throws. The write_ helpers nest one another: login writes its
 * descriptors through the property, action and device writers, then writes a nested state object
 * through the same write_state_members that miner.state uses. The three reply records share
 * write_reply. Every failure becomes an exception inside json_writer, and encode turns it into an
 * empty text and om::errc::encoder.
 */
#include "brvmws/encoder.hpp"

#include "om_error.hpp"

#include "brv/log/logger.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

namespace brvmws {
namespace {

// RapidJSON's compact writer with its default settings, whose number and
// text formats are part of the wire format. Every call is checked: a writer
// that refuses a value (a double that is not finite) has already written
// part of the text, so the message must not go out at all.
class json_writer {
public:
    // writer_ is bound to buffer_, which works because buffer_ is declared first and so is already
    // constructed.
    json_writer()
        : writer_(buffer_) {}

    void start_object() { check(writer_.StartObject()); }
    void end_object() { check(writer_.EndObject()); }
    void start_array() { check(writer_.StartArray()); }
    void end_array() { check(writer_.EndArray()); }
    // The explicit length makes the writer emit every byte of the view, embedded NULs included,
    // instead of stopping at the first zero byte.
    void key(std::string_view name) { check(writer_.Key(name.data(), size(name))); }
    void text(std::string_view text) { check(writer_.String(text.data(), size(text))); }
    void signed_number(std::int32_t number) { check(writer_.Int(number)); }
    void unsigned_number(std::uint32_t number) { check(writer_.Uint(number)); }
    void boolean(bool flag) { check(writer_.Bool(flag)); }
    void null() { check(writer_.Null()); }

    // A NaN or infinity is refused with its own reason, so the log reads "Encoding error: Not a
    // finite number" rather than the generic writer failure.
    void real(double number) {
        if (!writer_.Double(number)) {
            throw std::runtime_error("Not a finite number");
        }
    }

    // Copies what has been written so far; encode reads it only after the outermost object has
    // been closed.
    std::string result() const { return {buffer_.GetString(), buffer_.GetSize()}; }

private:
    // A text longer than rapidjson::SizeType can hold is refused rather than cut short by the
    // narrowing cast.
    static rapidjson::SizeType size(std::string_view text) {
        if (text.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
            throw std::runtime_error("Text too long");
        }
        return static_cast<rapidjson::SizeType>(text.size());
    }

    static void check(bool written) {
        if (!written) {
            throw std::runtime_error("JSON writer failed");
        }
    }

    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// Each reading becomes a one- or two-element array, e.g. {"Uptime","s"} gives ["Uptime","s"] and
// {"IP address",""} gives ["IP address"].
void write_dynamic_properties(json_writer& out, const std::vector<dynamic_property>& properties) {
    out.start_array();
    for (const auto& property : properties) {
        out.start_array();
        out.text(property.name);
        if (!property.unit.empty()) {
            out.text(property.unit);
        }
        out.end_array();
    }
    out.end_array();
}

// Every property object starts with these three keys in this order: prop_id, display_group,
// display_name.
void write_head(json_writer& out, std::uint32_t prop_id, std::uint32_t display_group,
                const std::string& display_name) {
    out.key("prop_id");
    out.unsigned_number(prop_id);
    out.key("display_group");
    out.unsigned_number(display_group);
    out.key("display_name");
    out.text(display_name);
}

// Callers pass the kind number as a literal, so it must stay equal to that kind's position in
// property_descriptor.
void write_type(json_writer& out, std::int32_t type) {
    out.key("type");
    out.signed_number(type);
}

// Example: min -5 and max 10 give "range":[-5,10]. The int kind writes display_unit before type,
// which the bool and string kinds leave out.
void write_property(json_writer& out, const int_property& property) {
    write_head(out, property.prop_id, property.display_group, property.display_name);
    out.key("display_unit");
    out.text(property.display_unit);
    write_type(out, 0);
    out.key("default");
    out.signed_number(property.default_value);
    out.key("range");
    out.start_array();
    out.signed_number(property.min);
    out.signed_number(property.max);
    out.end_array();
}

// A bool has no unit and no bounds, so its range is written as JSON null.
void write_property(json_writer& out, const bool_property& property) {
    write_head(out, property.prop_id, property.display_group, property.display_name);
    write_type(out, 1);
    out.key("default");
    out.boolean(property.default_value);
    out.key("range");
    out.null();
}

// The range lists the options in vector order; the default is written as given and is not checked
// against the options.
void write_property(json_writer& out, const list_property& property) {
    write_head(out, property.prop_id, property.display_group, property.display_name);
    out.key("display_unit");
    out.text(property.display_unit);
    write_type(out, 2);
    out.key("default");
    out.text(property.default_value);
    out.key("range");
    out.start_array();
    for (const auto& option : property.options) {
        out.text(option);
    }
    out.end_array();
}

// The range is the pair [max_length, range_text], e.g. [64,""] for the descriptors rig_model
// builds.
void write_property(json_writer& out, const string_property& property) {
    write_head(out, property.prop_id, property.display_group, property.display_name);
    write_type(out, 3);
    out.key("default");
    out.text(property.default_value);
    out.key("range");
    out.start_array();
    out.unsigned_number(property.max_length);
    out.text(property.range_text);
    out.end_array();
}

void write_mutable_properties(json_writer& out,
                              const std::vector<property_descriptor>& properties) {
    out.start_array();
    for (const auto& property : properties) {
        // A descriptor left valueless by an exception is skipped, so the array then has fewer
        // entries than the vector.
        if (property.valueless_by_exception()) {
            continue;
        }
        out.start_object();
        std::visit([&out](const auto& kind) { write_property(out, kind); }, property);
        out.end_object();
    }
    out.end_array();
}

// Parameters write type first and carry no prop_id or display_group, unlike properties.
void write_parameter(json_writer& out, const int_parameter& parameter) {
    write_type(out, 0);
    out.key("display_name");
    out.text(parameter.display_name);
    out.key("display_unit");
    out.text(parameter.display_unit);
    out.key("default");
    out.signed_number(parameter.default_value);
    out.key("range");
    out.start_array();
    out.signed_number(parameter.min);
    out.signed_number(parameter.max);
    out.end_array();
}

void write_parameter(json_writer& out, const bool_parameter& parameter) {
    write_type(out, 1);
    out.key("display_name");
    out.text(parameter.display_name);
    out.key("default");
    out.boolean(parameter.default_value);
}

// A list parameter has no settled JSON form: it stays an empty object.
void write_parameter(json_writer&, const list_parameter&) {}

void write_parameter(json_writer& out, const string_parameter& parameter) {
    write_type(out, 3);
    out.key("display_name");
    out.text(parameter.display_name);
    out.key("default");
    out.text(parameter.default_value);
    out.key("range");
    out.start_array();
    out.unsigned_number(parameter.max_length);
    out.text(parameter.range_text);
    out.end_array();
}

// Each action gives {action_id, display_name, display_group, parameters}. A valueless parameter
// still gives an empty object, so parameter positions are kept, unlike the skipping in
// write_mutable_properties.
void write_actions(json_writer& out, const std::vector<action_descriptor>& actions) {
    out.start_array();
    for (const auto& action : actions) {
        out.start_object();
        out.key("action_id");
        out.unsigned_number(action.action_id);
        out.key("display_name");
        out.text(action.display_name);
        out.key("display_group");
        out.unsigned_number(action.display_group);
        out.key("parameters");
        out.start_array();
        for (const auto& parameter : action.parameters) {
            out.start_object();
            if (!parameter.valueless_by_exception()) {
                std::visit([&out](const auto& kind) { write_parameter(out, kind); }, parameter);
            }
            out.end_object();
        }
        out.end_array();
        out.end_object();
    }
    out.end_array();
}

// Each device gives static_properties (id, class, name and the name/text pairs). The optional
// dynamic and mutable lists appear only when non-empty, while "actions" is always written, as []
// when the device has none.
void write_devices(json_writer& out, const std::vector<device_descriptor>& devices) {
    out.start_array();
    for (const auto& device : devices) {
        out.start_object();
        out.key("static_properties");
        out.start_object();
        out.key("device_id");
        out.text(device.device_id);
        out.key("class");
        out.text(device.device_class);
        out.key("name");
        out.text(device.name);
        out.key("optional");
        out.start_array();
        for (const auto& property : device.optional) {
            out.start_array();
            out.text(property.name);
            out.text(property.text);
            out.end_array();
        }
        out.end_array();
        out.end_object();
        if (!device.optional_dynamic_properties.empty()) {
            out.key("optional_dynamic_properties");
            write_dynamic_properties(out, device.optional_dynamic_properties);
        }
        if (!device.optional_mutable_properties.empty()) {
            out.key("optional_mutable_properties");
            write_mutable_properties(out, device.optional_mutable_properties);
        }
        out.key("actions");
        write_actions(out, device.actions);
        out.end_object();
    }
    out.end_array();
}

void write_texts(json_writer& out, const std::vector<std::string>& texts) {
    out.start_array();
    for (const auto& text : texts) {
        out.text(text);
    }
    out.end_array();
}

// A value in none of the three kinds is left out.
void write_values(json_writer& out, const std::vector<value>& values) {
    out.start_array();
    for (const auto& entry : values) {
        if (const auto* number = std::get_if<int>(&entry)) {
            out.signed_number(*number);
        } else if (const auto* flag = std::get_if<bool>(&entry)) {
            out.boolean(*flag);
        } else if (const auto* text = std::get_if<std::string>(&entry)) {
            out.text(*text);
        }
    }
    out.end_array();
}

// mdv is [code, [[algorithm, hashrate], ...]] with the rates in ascending algorithm order from the
// map, and mmv is [code]. odv and omv appear only when their lists are non-empty.
void write_device_state(json_writer& out, const device_state& device) {
    out.start_object();
    out.key("mdv");
    out.start_array();
    out.unsigned_number(device.code);
    out.start_array();
    for (const auto& [algorithm, hashrate] : device.hashrates) {
        out.start_array();
        out.unsigned_number(algorithm);
        // A non-finite rate throws here and fails the whole message; rig_model replaces such rates
        // with 0.0 before they reach this point.
        out.real(hashrate);
        out.end_array();
    }
    out.end_array();
    out.end_array();
    if (!device.values.empty()) {
        out.key("odv");
        write_texts(out, device.values);
    }
    out.key("mmv");
    out.start_array();
    out.unsigned_number(device.code);
    out.end_array();
    if (!device.mutable_values.empty()) {
        out.key("omv");
        write_values(out, device.mutable_values);
    }
    out.end_object();
}

// The members of a state object, shared by the login and miner.state.
void write_state_members(json_writer& out, const miner_state& state) {
    // mdv holds [code] and mmv holds [code, worker]. Leaving out omv when mutable_values is empty
    // is how "unchanged since last sent" reaches the server.
    out.key("mdv");
    out.start_array();
    out.unsigned_number(state.code);
    out.end_array();
    out.key("mmv");
    out.start_array();
    out.unsigned_number(state.code);
    out.text(state.worker);
    out.end_array();
    if (!state.dynamic_values.empty()) {
        out.key("odv");
        write_texts(out, state.dynamic_values);
    }
    if (!state.mutable_values.empty()) {
        out.key("omv");
        write_values(out, state.mutable_values);
    }
    out.key("devices");
    out.start_array();
    for (const auto& device : state.devices) {
        write_device_state(out, device);
    }
    out.end_array();
}

// The protocol number is fixed at 4. The state goes under the "miner.state" key as a plain object
// with no method key.
void write_message(json_writer& out, const login& message) {
    out.start_object();
    out.key("method");
    out.text("login");
    out.key("protocol");
    out.signed_number(4);
    out.key("btc");
    out.text(message.btc);
    out.key("worker");
    out.text(message.worker);
    out.key("rig_id");
    out.text(message.rig_id);
    if (!message.optional_dynamic_properties.empty()) {
        out.key("optional_dynamic_properties");
        write_dynamic_properties(out, message.optional_dynamic_properties);
    }
    if (!message.optional_mutable_properties.empty()) {
        out.key("optional_mutable_properties");
        write_mutable_properties(out, message.optional_mutable_properties);
    }
    out.key("version");
    write_texts(out, message.version);
    out.key("actions");
    write_actions(out, message.actions);
    out.key("devices");
    write_devices(out, message.devices);
    out.key("miner.state");
    out.start_object();
    write_state_members(out, message.state);
    out.end_object();
    out.end_object();
}

// miner.state names its method last.
void write_message(json_writer& out, const miner_state& message) {
    out.start_object();
    write_state_members(out, message);
    out.key("method");
    out.text("miner.state");
    out.end_object();
}

// Builds {"method":"executed","params":[id,code,text]}. Example: id 7, code 0 and an empty text
// give [7,0] when keep_empty_text is false, and [7,0,""] when it is true.
void write_reply(json_writer& out, std::int32_t id, std::int32_t code, const std::string& text,
                 bool keep_empty_text) {
    out.start_object();
    out.key("method");
    out.text("executed");
    out.key("params");
    out.start_array();
    out.signed_number(id);
    out.signed_number(code);
    if (keep_empty_text || !text.empty()) {
        out.text(text);
    }
    out.end_array();
    out.end_object();
}

void write_message(json_writer& out, const executed& message) {
    write_reply(out, message.id, message.code, message.message, true);
}

void write_message(json_writer& out, const set_mutable_response& message) {
    write_reply(out, message.id, message.code, message.message, false);
}

void write_message(json_writer& out, const call_action_response& message) {
    write_reply(out, message.id, message.code, message.message, false);
}

// Overload resolution prefers the non-template overloads above for their exact types, so every
// other alternative, including event and the received commands, lands here.
template <typename T> void write_message(json_writer&, const T&) {
    throw std::runtime_error("Unsupported method type");
}

} // namespace

std::string encode(const message& message, boost::system::error_code& ec) noexcept {
    try {
        json_writer out;
        // A fresh writer is used per call, so nothing is shared between calls.
        std::visit([&out](const auto& alternative) { write_message(out, alternative); }, message);
        // The success code is set only after the whole message has been written without a throw.
        ec = om::make_error_code(om::errc::success);
        return out.result();
    } catch (const std::runtime_error& error) {
        BRV_LOG_DEBUG("Encoding error: " << error.what());
    } catch (const std::exception&) {
        BRV_LOG_DEBUG("Encoding error");
    }
    ec = om::make_error_code(om::errc::encoder);
    return {};
}

} // namespace brvmws
