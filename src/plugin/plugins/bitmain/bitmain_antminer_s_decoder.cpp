/*
 * Turns the text replies of the Antminer command interface and its LED status page into decoded
 * records, each function giving no value for a reply it cannot use. `decode_stats` walks every
 * member of every STATS element, sorting the figures into tables keyed by the chain index taken
 * from the member name. It then builds one chain for each index that has a usable rate, joining in
 * that index's temperatures. The pools reply is decoded by the shared pools decoder.
 */
#include "plugin/plugins/bitmain/bitmain_antminer_s_decoder.hpp"

#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/names.hpp"
#include "plugin/plugins/common/numbers.hpp"

#include <cmath>
#include <map>
#include <string_view>

namespace plugin::bitmain::antminer_s::decoder {
namespace {

using common::json::find;
using common::json::find_array;
using common::json::first_object;
using common::json::view;
using common::names::numbered;

// A temperature list such as "40-41-55-56": split at every "-", empty pieces
// kept ("40--55" gives three readings, "" one), each read like atoi.
std::vector<std::int32_t> temperatures(std::string_view text) {
    std::vector<std::int32_t> result;
    // Worked trace for "40--55": the first piece is "40" and `begin` moves to 3; the dash found at
    // 3 gives the empty piece; then no dash is left and "55" is the last piece.
    std::size_t begin = 0;
    while (true) {
        const std::size_t dash = text.find('-', begin);
        // With `npos` as the length, `substr` takes the rest of the text after the last dash.
        const std::string_view piece = text.substr(
            begin, dash == std::string_view::npos ? std::string_view::npos : dash - begin);
        result.push_back(common::numbers::to_int32_clamped(piece));
        if (dash == std::string_view::npos) {
            return result;
        }
        begin = dash + 1;
    }
}

// A chain rate read like std::stod ("12abc" gives 12), but only a finite
// number counts: nan or inf would poison every figure derived from it.
std::optional<double> chain_rate(std::string_view text) {
    const auto rate = common::numbers::to_double_checked(text);
    // Text that does not read as a number gives no value as well, so such a chain gets no entry in
    // `rates`.
    if (!rate || !std::isfinite(*rate)) {
        return std::nullopt;
    }
    return rate;
}

// What the STATS elements say, gathered member by member.
struct stats_tables_t {
    stats_t stats;
    // Keyed by the index text that `numbered` finds in the member name; the transparent comparator
    // lets the maps be searched with a string_view.
    std::map<std::string, std::vector<std::int32_t>, std::less<>> pcb;
    std::map<std::string, std::vector<std::int32_t>, std::less<>> chip;
    std::map<std::string, double, std::less<>> rates;
};

// Applies the first rule that fits the member; a member whose value has the
// wrong type for its rule is ignored.
void apply_member(std::string_view name, const rapidjson::Value& value, stats_tables_t& tables) {
    stats_t& stats = tables.stats;
    if (name == "Elapsed") {
        if (value.IsUint()) {
            stats.elapsed = value.GetUint();
        }
    } else if (name == "ID") {
        if (value.IsString()) {
            stats.id = std::string(view(value));
        }
    } else if (name == "rate_unit") {
        if (value.IsString()) {
            stats.rate_unit = std::string(view(value));
        }
    } else if (numbered(name, "fan")) {
        if (value.IsUint()) {
            // Read as a signed 32-bit number; a stopped or absent fan reads 0.
            const auto reading = static_cast<std::int32_t>(value.GetUint());
            if (reading >= 1) {
                stats.fans.push_back(reading);
            }
        }
    } else if (const auto pcb = numbered(name, "temp_pcb")) {
        if (value.IsString()) {
            // A later member with the same index, even in a later STATS element, replaces the
            // earlier list.
            tables.pcb.insert_or_assign(std::string(*pcb), temperatures(view(value)));
        }
    } else if (const auto chip = numbered(name, "temp_chip")) {
        if (value.IsString()) {
            tables.chip.insert_or_assign(std::string(*chip), temperatures(view(value)));
        }
    } else if (const auto index = numbered(name, "chain_rate")) {
        if (value.IsString()) {
            if (const auto rate = chain_rate(view(value))) {
                tables.rates.insert_or_assign(std::string(*index), *rate);
            }
        }
    }
}

} // namespace

std::optional<version_t> decode_version(const std::string& text) {
    return first_object(
        text, "VERSION", [](const rapidjson::Value& version) -> std::optional<version_t> {
            const rapidjson::Value* miner = find(version, "Miner");
            const rapidjson::Value* type = find(version, "Type");
            if (miner == nullptr || type == nullptr || !miner->IsString() || !type->IsString() ||
                view(*miner).find("Mara") != std::string_view::npos) {
                return std::nullopt;
            }
            return version_t{std::string(view(*miner)), std::string(view(*type))};
        });
}

std::optional<stats_t> decode_stats(const std::string& text) {
    const auto document = parse(text);
    if (!document) {
        return std::nullopt;
    }
    const rapidjson::Value* elements = find_array(*document, "STATS");
    if (elements == nullptr) {
        return std::nullopt;
    }
    stats_tables_t tables;
    // All elements feed the same tables, so members repeated across elements keep their last
    // value.
    for (const rapidjson::Value& element : elements->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        for (const auto& member : element.GetObject()) {
            apply_member(view(member.name), member.value, tables);
        }
    }
    // Only a chain with a usable rate is reported; its temperatures join it.
    stats_t result = std::move(tables.stats);
    // Chains come out in the map's string order of their indexes: "10" sorts before "2".
    for (const auto& [index, rate] : tables.rates) {
        chain_t chain;
        chain.index = index;
        chain.rate = rate;
        if (const auto pcb = tables.pcb.find(index); pcb != tables.pcb.end()) {
            chain.pcb = pcb->second;
        }
        if (const auto chip = tables.chip.find(index); chip != tables.chip.end()) {
            chain.chip = chip->second;
        }
        result.chains.push_back(std::move(chain));
    }
    return result;
}

std::optional<std::vector<pool_t>> decode_pools(const std::string& text) {
    return common::pools::decode_reply(text);
}

std::optional<bool> decode_blink(const std::string& text) {
    const auto document = parse(text);
    // A top level that is not an object, or a "blink" member that is missing or not a boolean,
    // gives no value.
    if (!document || !document->IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value* blink = find(*document, "blink");
    if (blink == nullptr || !blink->IsBool()) {
        return std::nullopt;
    }
    return blink->GetBool();
}

} // namespace plugin::bitmain::antminer_s::decoder
