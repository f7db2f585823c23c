/*
 * Turns each endpoint's JSON reply into plain structs. The top-level shape, and for the overview
 * also the firmware text, decide whether a value comes back at all. Lenient member readers then
 * fill every field, turning a missing or mistyped member into 0, 0.0 or an empty text.
 * Temperatures pass through a single-precision rounding step, and fan speeds saturate into int32.
 * List endpoints keep only object elements, in reply order.
 */
#include "plugin/plugins/mara/mara_brivane_fw_decoder.hpp"

#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/numbers.hpp"

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace plugin::mara::brivane_fw::decoder {
namespace {

using common::json::find;
using common::json::find_array;
using common::json::view;

// A member of another type than the one asked for counts as absent.
std::uint32_t uint_member(const rapidjson::Value& object, const char* name) {
    // IsUint rejects negatives, fractions and values above the uint32 range, so -1, 3.5 and 5e9
    // all read 0.
    const rapidjson::Value* value = find(object, name);
    return value != nullptr && value->IsUint() ? value->GetUint() : 0;
}

double number_member(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = find(object, name);
    // Integers count too, converted to double; a string such as "1500" reads 0.0.
    return value != nullptr && value->IsNumber() ? value->GetDouble() : 0.0;
}

std::string string_member(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = find(object, name);
    // Absent or non-string gives an empty string, which callers cannot tell apart from an empty
    // text in the reply.
    return value != nullptr && value->IsString() ? std::string(view(*value)) : std::string();
}

// The firmware rounds its readings in single precision: 44.49999999 is 44.5f
// and reads 45. Clamped into the int32 range on both sides of the float step,
// since float(2147483647) is already beyond it.
std::int32_t temperature(double reading) {
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    const auto single = static_cast<float>(std::clamp(reading, low, high));
    // std::round takes halves away from zero, so -2.5 reads -3.
    return common::numbers::truncate_to_int32(std::round(single));
}

// The number elements of a temperature list; other elements are skipped.
std::vector<std::int32_t> temperatures(const rapidjson::Value& board, const char* name) {
    std::vector<std::int32_t> result;
    const rapidjson::Value* list = find(board, name);
    // A missing or non-array member gives an empty list rather than no value, so the board is
    // still kept.
    if (list == nullptr || !list->IsArray()) {
        return result;
    }
    // For example, [40, "x", 41.6] gives {40, 42}: the text is dropped and 41.6 rounds up.
    for (const rapidjson::Value& element : list->GetArray()) {
        if (element.IsNumber()) {
            result.push_back(temperature(element.GetDouble()));
        }
    }
    return result;
}

} // namespace

std::optional<std::uint32_t> decode_brief(const std::string& text) {
    const auto document = common::json::parse(text);
    if (!document || !document->IsObject()) {
        return std::nullopt;
    }
    // A non-object such as [] gives no value.
    return uint_member(*document, "elapsed");
}

std::optional<overview_t> decode_overview(const std::string& text) {
    const auto document = common::json::parse(text);
    if (!document || !document->IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value* firmware = find(*document, "version_firmware");
    // Only the firmware text is required; model and control board fall back to empty strings.
    if (firmware == nullptr || !firmware->IsString()) {
        return std::nullopt;
    }
    return overview_t{string_member(*document, "model"), string_member(*document, "control_board"),
                      std::string(view(*firmware))};
}

std::optional<std::vector<hashboard_t>> decode_hashboards(const std::string& text) {
    const auto document = common::json::parse(text);
    if (!document) {
        return std::nullopt;
    }
    // A reply without a "hashboards" array gives no value, whereas an empty array gives an empty
    // list.
    const rapidjson::Value* boards = find_array(*document, "hashboards");
    if (boards == nullptr) {
        return std::nullopt;
    }
    std::vector<hashboard_t> result;
    for (const rapidjson::Value& element : boards->GetArray()) {
        // Non-object elements leave no placeholder, so positions in the result need not match
        // positions in the reply; board identity comes from "index".
        if (!element.IsObject()) {
            continue;
        }
        hashboard_t board;
        board.index = uint_member(element, "index");
        board.hashrate_average = number_member(element, "hashrate_average");
        board.power_consumption_estimated = number_member(element, "power_consumption_estimated");
        board.temperature_pcb = temperatures(element, "temperature_pcb");
        board.temperature_chip = temperatures(element, "temperature_chip");
        result.push_back(std::move(board));
    }
    return result;
}

std::optional<std::vector<pool_t>> decode_pools(const std::string& text) {
    const auto document = common::json::parse(text);
    // Unlike the other endpoints, this reply's top level must itself be the array.
    if (!document || !document->IsArray()) {
        return std::nullopt;
    }
    std::vector<pool_t> result;
    for (const rapidjson::Value& element : document->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        pool_t pool;
        pool.index = uint_member(element, "index");
        const rapidjson::Value* status = find(element, "status");
        // Compared byte for byte: "alive" or "Alive " leaves the pool not alive.
        pool.alive = status != nullptr && status->IsString() && view(*status) == "Alive";
        pool.url = string_member(element, "url");
        pool.user = string_member(element, "user");
        pool.priority = uint_member(element, "priority");
        result.push_back(std::move(pool));
    }
    return result;
}

std::optional<std::vector<fan_t>> decode_fans(const std::string& text) {
    const auto document = common::json::parse(text);
    if (!document) {
        return std::nullopt;
    }
    const rapidjson::Value* fans = find_array(*document, "fans");
    if (fans == nullptr) {
        return std::nullopt;
    }
    std::vector<fan_t> result;
    for (const rapidjson::Value& element : fans->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        // Saturates rather than wraps: no speed reads negative.
        const std::uint32_t speed = std::min<std::uint32_t>(
            uint_member(element, "current_speed"), std::numeric_limits<std::int32_t>::max());
        result.push_back({uint_member(element, "index"), static_cast<std::int32_t>(speed)});
    }
    return result;
}

std::optional<bool> decode_blinking(const std::string& text) {
    const auto document = common::json::parse(text);
    if (!document || !document->IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value* blinking = find(*document, "blinking");
    // IsTrue accepts only the JSON literal: the string "true", the number 1 or an absent member
    // all read false, yet still give a value.
    return blinking != nullptr && blinking->IsTrue();
}

} // namespace plugin::mara::brivane_fw::decoder
