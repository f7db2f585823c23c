/*
 * Turns the reply texts of a Whatsminer into typed records. Each public decoder parses its own
 * document, checks the reply's shape and success status through `list_reply` or `message_reply`,
 * and copies the members of the expected JSON type into a default-built struct. A missing or
 * mistyped member keeps that field's default instead of failing the decode; only the token and
 * pool decoders require their members. Nothing is kept between calls.
 */
#include "plugin/plugins/microbt/microbt_whatsminer_decoder.hpp"

#include "plugin/plugins/common/json_access.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace plugin::microbt::whatsminer::decoder {
namespace {

using common::json::find;
using common::json::view;

// The hash rate members of a DEVS element and hashes per second in one unit
// of each. Stands for the pattern ^(MHS|GHS|THS|PHS) 5s$: member names are
// miner input of any length, so they are compared, not matched.
constexpr std::array<std::pair<std::string_view, double>, 4> hashrate_members{{
    {"MHS 5s", 1e6},
    {"GHS 5s", 1e9},
    {"THS 5s", 1e12},
    {"PHS 5s", 1e15},
}};

// Exact, case-sensitive comparison against the four entries: "GHS 5s" gives 1e9, while "ghs 5s" or
// "GHS 5s " with a trailing space give no factor.
std::optional<double> hashrate_factor(std::string_view name) {
    for (const auto& [member, factor] : hashrate_members) {
        if (name == member) {
            return factor;
        }
    }
    return std::nullopt;
}

// Only the exact string "S" counts as success; "s", "E" or the number 1 are refused.
bool is_ok(const rapidjson::Value& status) {
    return status.IsString() && view(status) == "S";
}

// The first member of that name if the value is an object, else null.
const rapidjson::Value* member_of(const rapidjson::Value& value, const char* name) {
    return value.IsObject() ? find(value, name) : nullptr;
}

// The named array of a list-shaped reply, or null when the reply is not one
// or reports no success.
const rapidjson::Value* list_reply(const rapidjson::Value& root, const char* name) {
    // Only the first STATUS element is checked and later ones are ignored; an empty STATUS array
    // refuses the reply.
    const rapidjson::Value* statuses = member_of(root, "STATUS");
    if (statuses == nullptr || !statuses->IsArray() || statuses->Empty()) {
        return nullptr;
    }
    const rapidjson::Value* status = member_of((*statuses)[0], "STATUS");
    if (status == nullptr || !is_ok(*status)) {
        return nullptr;
    }
    // The list is looked up at the top level, not inside STATUS. An empty array is still returned,
    // so each caller decides whether empty is acceptable: `decode_summary` refuses it, while edevs
    // and pools give empty vectors.
    const rapidjson::Value* list = find(root, name);
    return list != nullptr && list->IsArray() ? list : nullptr;
}

// The Msg object of a message-shaped reply, or null when the reply is not one
// or reports no success.
const rapidjson::Value* message_reply(const rapidjson::Value& root) {
    // Here STATUS must be a top-level string: the array form used by list replies fails `is_ok`
    // and refuses the reply.
    const rapidjson::Value* status = member_of(root, "STATUS");
    if (status == nullptr || !is_ok(*status)) {
        return nullptr;
    }
    const rapidjson::Value* message = find(root, "Msg");
    return message != nullptr && message->IsObject() ? message : nullptr;
}

// The first member of that name when it is a string.
std::optional<std::string> string_member(const rapidjson::Value& object, const char* name) {
    // Missing and mistyped members look the same to callers. The text is copied out because the
    // document is destroyed when the decoder returns.
    const rapidjson::Value* value = find(object, name);
    if (value == nullptr || !value->IsString()) {
        return std::nullopt;
    }
    return std::string(view(*value));
}

void take_string(const rapidjson::Value& object, const char* name, std::string& out) {
    // On a miss `out` is left as it was, so a field keeps its default.
    if (auto text = string_member(object, name)) {
        out = std::move(*text);
    }
}

void take_uint(const rapidjson::Value& object, const char* name, std::uint32_t& out) {
    // `IsUint` holds only for non-negative integers within 32 bits: -1, 4294967296 and 71.0 all
    // leave `out` unchanged.
    const rapidjson::Value* value = find(object, name);
    if (value != nullptr && value->IsUint()) {
        out = value->GetUint();
    }
}

// Applies one member of a DEVS element; members of the wrong type are left
// out, and a later member of a name overwrites an earlier one.
void apply_edev_member(std::string_view name, const rapidjson::Value& value, edev_t& edev) {
    // Unknown names match no branch and are ignored.
    if (name == "ASC") {
        if (value.IsUint()) {
            // Only that the slot is an ASC counts, not its number.
            edev.asc = "ASC";
        }
    } else if (name == "Slot") {
        if (value.IsUint()) {
            edev.slot = value.GetUint();
        }
    } else if (name == "Enabled") {
        if (value.IsString()) {
            // Any other text, such as "N", "y" or "", sets false, so a later "Enabled" member can
            // still turn it either way.
            edev.enabled = view(value) == "Y";
        }
    } else if (name == "Status") {
        if (value.IsString()) {
            edev.status = std::string(view(value));
        }
    } else if (name == "Temperature") {
        // `IsDouble` holds only for numbers written as floating-point, so "Temperature":71 is
        // ignored while 71.0 is taken.
        if (value.IsDouble()) {
            edev.temperature = value.GetDouble();
        }
    } else if (name == "Chip Temp Avg") {
        if (value.IsDouble()) {
            edev.chip_temp_avg = value.GetDouble();
        }
    } else if (const auto factor = hashrate_factor(name)) {
        if (value.IsDouble()) {
            // A rate that overflows once scaled is no reading.
            const double hashrate = value.GetDouble() * *factor;
            // "PHS 5s":1e300 scales to infinity, so the previous value (0 by default) stays.
            if (std::isfinite(hashrate)) {
                edev.hashrate = hashrate;
            }
        }
    }
}

} // namespace

// The string is returned still enciphered; turning it into plaintext is `Cipher::decrypt`'s work.
// A root that is not an object gives nothing.
std::optional<std::string> decode_encrypted(const std::string& text) {
    const auto document = parse(text);
    const rapidjson::Value* encrypted = document ? member_of(*document, "enc") : nullptr;
    if (encrypted == nullptr || !encrypted->IsString()) {
        return std::nullopt;
    }
    return std::string(view(*encrypted));
}

std::optional<token_t> decode_token(const std::string& text) {
    const auto document = parse(text);
    const rapidjson::Value* message = document ? message_reply(*document) : nullptr;
    if (message == nullptr) {
        return std::nullopt;
    }
    auto time = string_member(*message, "time");
    auto salt = string_member(*message, "salt");
    auto newsalt = string_member(*message, "newsalt");
    // All three are required, so a caller never receives a token with a missing part.
    if (!time || !salt || !newsalt) {
        return std::nullopt;
    }
    return token_t{std::move(*time), std::move(*salt), std::move(*newsalt)};
}

std::optional<version_t> decode_version(const std::string& text) {
    const auto document = parse(text);
    const rapidjson::Value* message = document ? message_reply(*document) : nullptr;
    if (message == nullptr) {
        return std::nullopt;
    }
    // Succeeds even when Msg holds none of the four members, giving four empty strings, unlike
    // `decode_miner_info`.
    version_t version;
    take_string(*message, "api_ver", version.api_ver);
    take_string(*message, "fw_ver", version.fw_ver);
    take_string(*message, "platform", version.platform);
    take_string(*message, "chip", version.chip);
    return version;
}

std::optional<summary_t> decode_summary(const std::string& text) {
    const auto document = parse(text);
    const rapidjson::Value* summaries = document ? list_reply(*document, "SUMMARY") : nullptr;
    // Only the first SUMMARY element is read; an empty array or a first element that is not an
    // object refuses the reply.
    if (summaries == nullptr || summaries->Empty() || !(*summaries)[0].IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value& first = (*summaries)[0];
    summary_t summary;
    take_uint(first, "Elapsed", summary.elapsed);
    take_uint(first, "Power", summary.power);
    take_uint(first, "Power Limit", summary.power_limit);
    take_string(first, "Power Mode", summary.power_mode);
    take_uint(first, "Fan Speed In", summary.fan_speed_in);
    take_uint(first, "Fan Speed Out", summary.fan_speed_out);
    return summary;
}

std::optional<std::vector<edev_t>> decode_edevs(const std::string& text) {
    const auto document = parse(text);
    const rapidjson::Value* devices = document ? list_reply(*document, "DEVS") : nullptr;
    if (devices == nullptr) {
        return std::nullopt;
    }
    std::vector<edev_t> result;
    // Element order is kept. Each slot starts from a default `edev_t`, so an element without
    // "Slot" reports slot 0.
    for (const rapidjson::Value& element : devices->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        edev_t edev;
        // Every member is visited in document order, duplicates included; this is what lets a
        // later member of a name overwrite an earlier one.
        for (const auto& member : element.GetObject()) {
            apply_edev_member(view(member.name), member.value, edev);
        }
        result.push_back(std::move(edev));
    }
    return result;
}

std::optional<std::vector<pool_t>> decode_pools(const std::string& text) {
    const auto document = parse(text);
    const rapidjson::Value* pools = document ? list_reply(*document, "POOLS") : nullptr;
    if (pools == nullptr) {
        return std::nullopt;
    }
    std::vector<pool_t> result;
    for (const rapidjson::Value& element : pools->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        auto url = string_member(element, "URL");
        auto user = string_member(element, "User");
        const auto status = string_member(element, "Status");
        const rapidjson::Value* priority = find(element, "Priority");
        if (!url || !user || !status || priority == nullptr || !priority->IsUint()) {
            continue;
        }
        // `active` is true only for exactly "Alive"; "Dead" or "alive" give false.
        result.push_back(
            pool_t{*status == "Alive", std::move(*url), std::move(*user), priority->GetUint()});
    }
    return result;
}

std::optional<miner_info_t> decode_miner_info(const std::string& text) {
    const auto document = parse(text);
    const rapidjson::Value* message = document ? message_reply(*document) : nullptr;
    if (message == nullptr) {
        return std::nullopt;
    }
    miner_info_t info;
    take_string(*message, "ip", info.ip);
    take_string(*message, "proto", info.proto);
    take_string(*message, "netmask", info.netmask);
    take_string(*message, "gateway", info.gateway);
    take_string(*message, "dns", info.dns);
    take_string(*message, "hostname", info.hostname);
    take_string(*message, "mac", info.mac);
    take_string(*message, "ledstat", info.ledstat);
    // Eight empty fields, whether Msg is {}, holds only non-strings or holds only empty strings,
    // equal the default and are refused. For example, {"ip":""} is refused while {"mac":"x"} is
    // accepted.
    if (info == miner_info_t{}) {
        return std::nullopt;
    }
    return info;
}

std::optional<std::string> decode_outcome(const std::string& text) {
    // Parsed with `parse_reply` rather than the logging `parse`.
    const auto document = common::json::parse_reply(text);
    const rapidjson::Value* status = document ? member_of(*document, "STATUS") : nullptr;
    // A top-level string STATUS is kept as it is; an array is replaced by its first element's
    // STATUS, which may be null. An empty array leaves `status` on the array, which then fails
    // `IsString`. Unlike `list_reply`, the text is not checked for "S":
    // {"STATUS":[{"STATUS":"E"}]} gives "E" for the caller to judge.
    if (status != nullptr && status->IsArray() && !status->Empty()) {
        status = member_of((*status)[0], "STATUS");
    }
    if (status == nullptr || !status->IsString()) {
        return std::nullopt;
    }
    return std::string(view(*status));
}

} // namespace plugin::microbt::whatsminer::decoder
