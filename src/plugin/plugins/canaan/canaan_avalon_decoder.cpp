#include "plugin/plugins/canaan/canaan_avalon_decoder.hpp"

#include "plugin/plugins/canaan/canaan_avalon_matchers.hpp"
#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/numbers.hpp"

#include "brv/log/logger.hpp"

#include <cmath>
#include <string_view>

namespace plugin::canaan::avalon::decoder {
namespace {

using common::json::find;
using common::json::find_array;
using common::json::view;

// Applies the figures packed into an "MM ID0" text, visiting its entries in
// name order; the first rule that fits an entry applies.
void apply_mm_id0(std::string_view text, avalon_stats_t& stats) {
    for (const auto& [name, value] : split_mm_id0(text)) {
        if (name == "SYSTEMSTATU") {
            if (const auto digits = find_board_count(value)) {
                stats.board_count = common::numbers::to_int32_clamped(*digits);
            }
        } else if (name == "TAvg") {
            stats.average_temperature = common::numbers::to_int32_clamped(value);
        } else if (const auto factor = find_hashrate_factor(name)) {
            // A rate that is no finite number (nan, inf, or out of range
            // once scaled) is unusable and leaves the earlier one standing.
            const double hashrate = common::numbers::to_double(value) * *factor;
            if (std::isfinite(hashrate)) {
                stats.hashrate = hashrate;
            }
        } else if (is_fan_name(name)) {
            stats.fans.push_back(common::numbers::to_int32_clamped(value));
        }
    }
}

} // namespace

std::optional<rapidjson::Document> parse(const std::string& text) {
    auto document = common::json::parse_reply(text);
    if (!document) {
        BRV_LOG_ERROR("Failed to parse json message");
    }
    return document;
}

std::optional<std::string> decode_product(const std::string& text) {
    const auto document = parse(text);
    if (!document) {
        return std::nullopt;
    }
    const rapidjson::Value* versions = find_array(*document, "VERSION");
    if (versions == nullptr) {
        return std::nullopt;
    }
    for (const rapidjson::Value& element : versions->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        const rapidjson::Value* product = find(element, "PROD");
        if (product != nullptr && product->IsString()) {
            return std::string(view(*product));
        }
    }
    return std::nullopt;
}

std::optional<avalon_stats_t> decode_stats(const std::string& text) {
    const auto document = parse(text);
    if (!document) {
        return std::nullopt;
    }
    const rapidjson::Value* stats = find_array(*document, "STATS");
    if (stats == nullptr) {
        return std::nullopt;
    }
    for (const rapidjson::Value& element : stats->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        const rapidjson::Value* id = find(element, "ID");
        const rapidjson::Value* elapsed = find(element, "Elapsed");
        const rapidjson::Value* mm_id0 = find(element, "MM ID0");
        if (id == nullptr || !id->IsString() || elapsed == nullptr || !elapsed->IsUint() ||
            mm_id0 == nullptr || !mm_id0->IsString()) {
            continue;
        }
        avalon_stats_t result;
        result.id = std::string(view(*id));
        result.elapsed = elapsed->GetUint();
        apply_mm_id0(view(*mm_id0), result);
        return result;
    }
    return std::nullopt;
}

std::optional<std::vector<pool_t>> decode_pools(const std::string& text) {
    const auto document = parse(text);
    if (!document) {
        return std::nullopt;
    }
    return common::pools::decode(*document);
}

std::optional<bool> decode_led(const std::string& text) {
    const auto document = parse(text);
    if (!document) {
        return std::nullopt;
    }
    const rapidjson::Value* statuses = find_array(*document, "STATUS");
    if (statuses == nullptr) {
        return std::nullopt;
    }
    for (const rapidjson::Value& element : statuses->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        const rapidjson::Value* message = find(element, "Msg");
        if (message == nullptr || !message->IsString()) {
            continue;
        }
        if (const auto on = find_led_state(view(*message))) {
            return on;
        }
    }
    return std::nullopt;
}

} // namespace plugin::canaan::avalon::decoder
