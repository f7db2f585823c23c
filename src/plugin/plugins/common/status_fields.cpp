/*
 * Splits a pool user into its parts and turns int32 readings into named values clamped to uint32,
 * so negatives become 0.
 */
#include "plugin/plugins/common/status_fields.hpp"

#include "plugin/plugins/common/numbers.hpp"

namespace common::status {

pool_user_t split_pool_user(const std::string& pool_user) {
    // Only the first dot splits: "acct.rig.1" gives "acct" and "rig.1". With no dot the second
    // part is empty.
    const auto dot = pool_user.find('.');
    if (dot == std::string::npos) {
        return {pool_user, {}};
    }
    return {pool_user.substr(0, dot), pool_user.substr(dot + 1)};
}

std::vector<data::mining::value_t> readings(const std::string& name,
                                            const std::vector<std::int32_t>& values) {
    std::vector<data::mining::value_t> result;
    result.reserve(values.size());
    for (const auto value : values) {
        result.push_back({name, common::numbers::clamp_to_uint32(value)});
    }
    return result;
}

} // namespace common::status
