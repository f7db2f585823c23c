/*
 * Turns a cgminer-style POOLS reply into its usable pools: `decode_reply` parses the text with
 * `common::json::parse`, which logs syntax errors, then `decode` walks the "POOLS" array and keeps
 * only the elements that pass the member, type and state checks.
 */
#include "plugin/plugins/common/pools_decoder.hpp"

#include "plugin/plugins/common/json_access.hpp"

namespace common::pools {
namespace {

using common::json::find;

// Copies with the stored length, so a text with an embedded NUL is kept whole instead of being cut
// at it.
std::string to_string(const rapidjson::Value& text) {
    return {text.GetString(), text.GetStringLength()};
}

} // namespace

std::optional<std::vector<pool_t>> decode(const rapidjson::Value& root) {
    if (!root.IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value* pools = find(root, "POOLS");
    if (pools == nullptr || !pools->IsArray()) {
        return std::nullopt;
    }
    std::vector<pool_t> result;
    for (const rapidjson::Value& element : pools->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        const rapidjson::Value* url = find(element, "URL");
        const rapidjson::Value* priority = find(element, "Priority");
        const rapidjson::Value* user = find(element, "User");
        const rapidjson::Value* has_stratum = find(element, "Has Stratum");
        const rapidjson::Value* stratum_active = find(element, "Stratum Active");
        // Each failed check skips only this element. A missing member, a wrong type, an empty User
        // or an inactive stratum never fails the whole reply.
        if (url == nullptr || priority == nullptr || user == nullptr || has_stratum == nullptr ||
            stratum_active == nullptr) {
            continue;
        }
        // `IsUint` refuses a negative, fractional or over-32-bit Priority, so `GetUint` below is
        // only reached on a fitting value.
        if (!url->IsString() || !user->IsString() || !priority->IsUint() ||
            !has_stratum->IsBool() || !stratum_active->IsBool()) {
            continue;
        }
        if (user->GetStringLength() == 0 || !has_stratum->GetBool() || !stratum_active->GetBool()) {
            continue;
        }
        result.push_back({true, to_string(*url), to_string(*user), priority->GetUint()});
    }
    // Empty when "POOLS" is an array with no usable element; that differs from no value, which
    // means the reply had no such array.
    return result;
}

std::optional<std::vector<pool_t>> decode_reply(const std::string& text) {
    const auto document = common::json::parse(text);
    if (!document) {
        return std::nullopt;
    }
    return decode(*document);
}

} // namespace common::pools
