#include "plugin/plugins/canaan/canaan_avalon_decoder.hpp"

#include "plugin/plugins/canaan/canaan_avalon_matchers.hpp"
#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/numbers.hpp"

#include <cmath>
#include <string_view>

namespace plugin::canaan::avalon::decoder {
namespace {

using common::json::find;
using common::json::first_object;
using common::json::view;

// The "STATUS" text of the first element of the root's "STATUS" array ("S",
// "I", "E"...); no value for a reply of another shape.
std::optional<std::string_view> first_status(const rapidjson::Value& root) {
    if (!root.IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value* list = find(root, "STATUS");
    if (list == nullptr || !list->IsArray() || list->Empty() || !(*list)[0].IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value* status = find((*list)[0], "STATUS");
    if (status == nullptr || !status->IsString()) {
        return std::nullopt;
    }
    return view(*status);
}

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

std::optional<std::string> decode_product(const std::string& text) {
    return first_object(text, "VERSION",
                        [](const rapidjson::Value& version) -> std::optional<std::string> {
                            const rapidjson::Value* product = find(version, "PROD");
                            if (product == nullptr || !product->IsString()) {
                                return std::nullopt;
                            }
                            return std::string(view(*product));
                        });
}

std::optional<avalon_stats_t> decode_stats(const std::string& text) {
    return first_object(text, "STATS",
                        [](const rapidjson::Value& element) -> std::optional<avalon_stats_t> {
                            const rapidjson::Value* id = find(element, "ID");
                            const rapidjson::Value* elapsed = find(element, "Elapsed");
                            const rapidjson::Value* mm_id0 = find(element, "MM ID0");
                            if (id == nullptr || !id->IsString() || elapsed == nullptr ||
                                !elapsed->IsUint() || mm_id0 == nullptr || !mm_id0->IsString()) {
                                return std::nullopt;
                            }
                            avalon_stats_t result;
                            result.id = std::string(view(*id));
                            result.elapsed = elapsed->GetUint();
                            apply_mm_id0(view(*mm_id0), result);
                            return result;
                        });
}

std::optional<std::vector<pool_t>> decode_pools(const std::string& text) {
    return common::pools::decode_reply(text);
}

std::optional<bool> decode_led(const std::string& text) {
    return first_object(text, "STATUS", [](const rapidjson::Value& status) -> std::optional<bool> {
        const rapidjson::Value* message = find(status, "Msg");
        if (message == nullptr || !message->IsString()) {
            return std::nullopt;
        }
        return find_led_state(view(*message));
    });
}

std::optional<bool> decode_command_status(const std::string& text) {
    const auto document = parse(text);
    if (!document) {
        return std::nullopt;
    }
    const auto status = first_status(*document);
    if (!status) {
        return std::nullopt;
    }
    return *status != "E";
}

std::optional<bool> decode_restart_status(const std::string& text) {
    // Not `parse`: a reply that is no JSON is one of the restart's own
    // shapes, not a fault worth an error line.
    const auto document = common::json::parse_reply(text);
    if (!document) {
        return true;
    }
    const auto status = first_status(*document);
    return !status || *status != "E";
}

} // namespace plugin::canaan::avalon::decoder
