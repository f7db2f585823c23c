/*
 * Turns the text replies of an iPollo BXV miner into decoded values, each with a status that tells
 * a parse failure, a refusal and a wrong layout apart. A command-port reply goes through
 * parse_json and check_frame, and then decode_payload builds one entry per object of a named
 * array, using a per-decoder lambda. A ubus reply is a top-level array that walk_ubus_reply scans
 * until a predicate accepts some element's "result"; a refusing element reached first ends the
 * scan. Missing or mistyped fields fall back to empty strings or zero through string_of and
 * uint_of, so a partial entry is still kept. No state is shared between calls.
 */
#include "plugin/plugins/ipollo/ipollo_bxv_decoder.hpp"

#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/ipollo/ipollo_bxv_matchers.hpp"

#include <rapidjson/document.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace plugin::ipollo::ipollo_bxv::decoder {
namespace {

using common::json::find;
using common::json::view;

// Takes find's result directly. An absent member (nullptr), a negative number or a floating-point
// number all count as not unsigned.
bool is_uint(const rapidjson::Value* value) {
    return value != nullptr && value->IsUint();
}

// An absent or non-string member gives an empty string, so decode_info still produces an entry
// with blank fields.
std::string string_of(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = find(object, name);
    return value != nullptr && value->IsString() ? std::string(view(*value)) : std::string();
}

// Falls back to 0 for an absent, negative, floating or non-numeric member, so "Accepted": -1 reads
// as 0 and not as a wrapped value.
std::uint32_t uint_of(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = find(object, name);
    return is_uint(value) ? value->GetUint() : 0;
}

struct parsed_t {
    // Starts as parse_failed, so the early return in parse_json reports failure with an empty
    // document.
    decode_status status = decode_status::parse_failed;
    rapidjson::Document document;
};

// The reply parsed (a syntax error logged), with the status it gives.
parsed_t parse_json(const std::string& text) {
    parsed_t parsed;
    auto document = common::json::parse(text);
    if (!document) {
        return parsed;
    }
    parsed.status = decode_status::ok;
    parsed.document = std::move(*document);
    return parsed;
}

bool refused(const rapidjson::Value& object) {
    const rapidjson::Value* error = find(object, "error");
    // Only an explicit null counts as no refusal. Any other value, even false, 0 or an empty
    // string, is a refusal.
    return error != nullptr && !error->IsNull();
}

// The frame every reply of the command port shares: a non-empty object,
// no refusal, a first STATUS entry saying "S". `ok` when it holds.
decode_status check_frame(const rapidjson::Value& root) {
    if (!root.IsObject() || root.MemberCount() == 0) {
        return decode_status::bad_format;
    }
    // The refusal is checked before STATUS, so a refusing reply with no STATUS array still gives
    // error_reply, which leads to a new login, and not bad_format.
    if (refused(root)) {
        return decode_status::error_reply;
    }
    const rapidjson::Value* statuses = common::json::find_array(root, "STATUS");
    // Only the first STATUS entry is looked at; any entries after it are ignored.
    if (statuses == nullptr || statuses->Empty() || !(*statuses)[0].IsObject()) {
        return decode_status::bad_format;
    }
    const rapidjson::Value* status = find((*statuses)[0], "STATUS");
    // The text must be exactly "S"; anything else, such as "s" or "E", gives bad_format and not
    // error_reply.
    if (status == nullptr || !status->IsString() || view(*status) != "S") {
        return decode_status::bad_format;
    }
    return decode_status::ok;
}

// Decodes a reply of the command port: the frame, then one entry per object
// of the payload array, made by `entry`.
template <typename entry_t, typename make_entry_t>
decode_result<std::vector<entry_t>> decode_payload(const std::string& text, const char* payload,
                                                   make_entry_t entry) {
    const parsed_t parsed = parse_json(text);
    if (parsed.status != decode_status::ok) {
        return {parsed.status, {}};
    }
    if (const decode_status frame = check_frame(parsed.document); frame != decode_status::ok) {
        return {frame, {}};
    }
    // A payload that is missing or is not an array is bad_format. An empty array passes and yields
    // ok with an empty vector.
    const rapidjson::Value* elements = common::json::find_array(parsed.document, payload);
    if (elements == nullptr) {
        return {decode_status::bad_format, {}};
    }
    decode_result<std::vector<entry_t>> result{decode_status::ok, {}};
    for (const rapidjson::Value& element : elements->GetArray()) {
        // Elements that are not objects are skipped. The lambda may also add nothing (pools, LED),
        // so the result can be shorter than the array.
        if (element.IsObject()) {
            entry(element, result.value);
        }
    }
    return result;
}

// "95.5G" in hashes per second; nothing for a text that is no such number or
// whose figure is not finite.
std::optional<double> hashrate(const rapidjson::Value& value) {
    if (!value.IsString()) {
        return std::nullopt;
    }
    const auto text = match_hashrate_text(view(value));
    if (!text) {
        return std::nullopt;
    }
    // The factor comes from the unit letter that match_hashrate_text split off, e.g. "95.5G" gives
    // the number "95.5" and the unit 'G'.
    const auto number = common::numbers::to_double_checked(text->number);
    const auto factor = common::numbers::unit_prefix_factor(text->unit);
    // The finiteness check is made on the product, so a long digit string times a large prefix
    // that overflows to infinity gives nothing, not inf.
    if (!number || !factor || !std::isfinite(*number * *factor)) {
        return std::nullopt;
    }
    return *number * *factor;
}

// The "result" array of a ubus reply element: the first member of that name
// that is an array. Nothing when the element refuses (any non-null "error",
// wherever it stands among the members).
struct ubus_element_t {
    bool refused = false;
    const rapidjson::Value* result = nullptr;
};

ubus_element_t read_ubus_element(const rapidjson::Value& element) {
    ubus_element_t read;
    // Members are read in order. A refusing "error" ends the read even if a usable "result" came
    // earlier, and a later duplicate "result" never replaces the first array one.
    for (const auto& member : element.GetObject()) {
        const std::string_view name = view(member.name);
        if (name == "error" && !member.value.IsNull()) {
            read.refused = true;
            return read;
        }
        if (name == "result" && read.result == nullptr && member.value.IsArray()) {
            read.result = &member.value;
        }
    }
    return read;
}

// The "algo" text under result[1].values.default, if there is one.
const rapidjson::Value* configured_algorithm(const rapidjson::Value& result) {
    // Index 1 must be a non-empty object; a result such as [0] or [6] has no data and gives
    // nothing.
    if (result.Size() < 2 || !result[1].IsObject() || result[1].MemberCount() == 0) {
        return nullptr;
    }
    const rapidjson::Value* values = find(result[1], "values");
    if (values == nullptr || !values->IsObject()) {
        return nullptr;
    }
    const rapidjson::Value* defaults = find(*values, "default");
    if (defaults == nullptr || !defaults->IsObject()) {
        return nullptr;
    }
    const rapidjson::Value* algorithm = find(*defaults, "algo");
    return algorithm != nullptr && algorithm->IsString() ? algorithm : nullptr;
}

// Walks the elements of a ubus reply in order until `accept` takes one's
// "result": an element that refuses first ends the walk with `error_reply`.
template <typename accept_t>
decode_status walk_ubus_reply(const rapidjson::Value& root, accept_t accept) {
    // An element whose "result" the predicate rejects does not end the walk; the next element is
    // tried. A refusal in a later element therefore counts only if no earlier element was
    // accepted.
    for (const rapidjson::Value& element : root.GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        const ubus_element_t read = read_ubus_element(element);
        if (read.refused) {
            return decode_status::error_reply;
        }
        if (read.result != nullptr && accept(*read.result)) {
            return decode_status::ok;
        }
    }
    // No element was accepted and none refused.
    return decode_status::bad_format;
}

} // namespace

decode_result<std::string> decode_uci_config(const std::string& text) {
    const parsed_t parsed = parse_json(text);
    if (parsed.status != decode_status::ok) {
        return {parsed.status, {}};
    }
    // ubus replies are arrays of elements; an object or any other top-level value is bad_format.
    if (!parsed.document.IsArray()) {
        return {decode_status::bad_format, {}};
    }
    std::string algorithm;
    const decode_status walked =
        walk_ubus_reply(parsed.document, [&algorithm](const rapidjson::Value& result) {
            const rapidjson::Value* found = configured_algorithm(result);
            if (found != nullptr) {
                algorithm = std::string(view(*found));
            }
            return found != nullptr;
        });
    // A reply that names no algorithm still answers: the miner has none set.
    if (walked == decode_status::error_reply) {
        return {decode_status::error_reply, {}};
    }
    // When the walk ends with bad_format, the algorithm is still empty here, and the reply reads
    // as ok.
    return {decode_status::ok, std::move(algorithm)};
}

decode_result<std::vector<info_t>> decode_info(const std::string& text) {
    return decode_payload<info_t>(
        text, "ASC", [](const rapidjson::Value& element, std::vector<info_t>& infos) {
            // One info per ASC object; fields that are absent or not strings stay empty.
            infos.push_back({string_of(element, "SN"), string_of(element, "Model"),
                             string_of(element, "OsVer"), string_of(element, "Version"),
                             string_of(element, "HwType"), string_of(element, "SwType")});
        });
}

decode_result<std::vector<summary_t>> decode_summary(const std::string& text) {
    return decode_payload<summary_t>(
        text, "SUMMARY", [](const rapidjson::Value& element, std::vector<summary_t>& summaries) {
            summary_t summary;
            // Each counter falls back to 0 through uint_of.
            summary.elapsed = uint_of(element, "Elapsed");
            summary.accepted = uint_of(element, "Accepted");
            summary.rejected = uint_of(element, "Rejected");
            summary.stale = uint_of(element, "Stale");
            // The unit comes from the value's letter; the name's is not used.
            // The last usable member wins.
            for (const auto& member : element.GetObject()) {
                // Only six-character names of a unit letter plus "HS 1m" pass, e.g. "GHS 1m"; "GHS
                // 5s" or "GHS av" are skipped.
                if (!is_hashrate_name(view(member.name))) {
                    continue;
                }
                // A value that does not parse leaves the earlier rate, or 0.0 if there was none.
                if (const auto rate = hashrate(member.value)) {
                    summary.hashrate = *rate;
                }
            }
            summaries.push_back(summary);
        });
}

decode_result<std::vector<pool_t>> decode_pools(const std::string& text) {
    return decode_payload<pool_t>(
        text, "POOLS", [](const rapidjson::Value& element, std::vector<pool_t>& pools) {
            const rapidjson::Value* url = find(element, "URL");
            const rapidjson::Value* priority = find(element, "Priority");
            const rapidjson::Value* user = find(element, "User");
            const rapidjson::Value* status = find(element, "Status");
            // An entry that lacks any one of the four fields, or whose Priority is not an unsigned
            // integer, is dropped entirely.
            if (url == nullptr || !url->IsString() || !is_uint(priority) || user == nullptr ||
                !user->IsString() || status == nullptr || !status->IsString()) {
                return;
            }
            pools.push_back({view(*status) == "Alive", std::string(view(*url)),
                             std::string(view(*user)), priority->GetUint()});
        });
}

decode_result<std::vector<temperature_t>> decode_temperatures(const std::string& text) {
    return decode_payload<temperature_t>(
        text, "ASC", [](const rapidjson::Value& element, std::vector<temperature_t>& boards) {
            // Tenths of a degree; only unsigned integers are readings.
            temperature_t temperatures;
            // Every ASC object adds one entry, even an empty one, so the board index matches
            // across the ASC-based decoders. For example, "temp1": 455 gives 45.5 in pcb.
            for (const auto& member : element.GetObject()) {
                // Negative or fractional readings are skipped, not converted.
                if (!member.value.IsUint()) {
                    continue;
                }
                const std::string_view name = view(member.name);
                const double degrees = member.value.GetUint() / 10.0;
                if (is_pcb_temperature_name(name)) {
                    temperatures.pcb.push_back(degrees);
                } else if (name == "tempasc") {
                    temperatures.chip.push_back(degrees);
                }
            }
            boards.push_back(std::move(temperatures));
        });
}

decode_result<std::vector<std::vector<std::int32_t>>> decode_fan_speeds(const std::string& text) {
    return decode_payload<std::vector<std::int32_t>>(
        text, "ASC",
        [](const rapidjson::Value& element, std::vector<std::vector<std::int32_t>>& boards) {
            std::vector<std::int32_t> speeds;
            for (const auto& member : element.GetObject()) {
                // GetUint can exceed the int32 range, so each speed is clamped instead of
                // wrapping.
                if (member.value.IsUint() && is_fan_speed_name(view(member.name))) {
                    speeds.push_back(common::numbers::clamp_to_int32(member.value.GetUint()));
                }
            }
            boards.push_back(std::move(speeds));
        });
}

decode_result<std::vector<std::int32_t>> decode_uptime(const std::string& text) {
    return decode_payload<std::int32_t>(
        text, "ASC", [](const rapidjson::Value& element, std::vector<std::int32_t>& uptimes) {
            // Stays 0 when no unsigned "uptm" member exists; if the name repeats, the last one
            // wins.
            std::int32_t uptime = 0;
            for (const auto& member : element.GetObject()) {
                if (view(member.name) == "uptm" && member.value.IsUint()) {
                    uptime = common::numbers::clamp_to_int32(member.value.GetUint());
                }
            }
            uptimes.push_back(uptime);
        });
}

decode_result<led_t> decode_led(const std::string& text) {
    auto decoded = decode_payload<led_t>(
        text, "ASC", [](const rapidjson::Value& element, std::vector<led_t>& leds) {
            const rapidjson::Value* red = find(element, "RStatus");
            const rapidjson::Value* green = find(element, "GStatus");
            const rapidjson::Value* red_interval = find(element, "RInterval");
            const rapidjson::Value* green_interval = find(element, "GInterval");
            // All four members are required, with intervals as unsigned integers. An incomplete
            // entry is skipped, so a later complete one can become the front.
            if (red == nullptr || !red->IsString() || green == nullptr || !green->IsString() ||
                !is_uint(red_interval) || !is_uint(green_interval)) {
                return;
            }
            // led_state maps "On" to 1 and "Blink" to 2; any other text, including a differently
            // cased one, is 0.
            leds.push_back({led_state(view(*red)), red_interval->GetUint(), led_state(view(*green)),
                            green_interval->GetUint()});
        });
    // A failed decode returns a default led_t with the failure status, so callers must check the
    // status before reading the states.
    if (decoded.status != decode_status::ok) {
        return {decoded.status, {}};
    }
    // The first complete entry counts; none reads as both LEDs off.
    return {decode_status::ok, decoded.value.empty() ? led_t{} : decoded.value.front()};
}

// Only the frame is checked; a successful command needs no payload array.
decode_status check_command_reply(const std::string& text) {
    const parsed_t parsed = parse_json(text);
    if (parsed.status != decode_status::ok) {
        return parsed.status;
    }
    return check_frame(parsed.document);
}

decode_status check_ubus_reply(const std::string& text) {
    const parsed_t parsed = parse_json(text);
    if (parsed.status != decode_status::ok) {
        return parsed.status;
    }
    if (!parsed.document.IsArray()) {
        return decode_status::bad_format;
    }
    // For example, a result of [0] or [0, {}] is accepted. [4], or a first member that is not an
    // integer, moves on to the next element, and ends in bad_format if nothing else is accepted.
    return walk_ubus_reply(parsed.document, [](const rapidjson::Value& result) {
        return !result.Empty() && result[0].IsInt() && result[0].GetInt() == 0;
    });
}

} // namespace plugin::ipollo::ipollo_bxv::decoder
