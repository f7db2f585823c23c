#include "plugin/plugins/common/json_access.hpp"

#include "brv/log/logger.hpp"

namespace common::json {

std::optional<rapidjson::Document> parse(const std::string& text) {
    auto document = parse_reply(text);
    if (!document) {
        BRV_LOG_ERROR("Failed to parse json message");
    }
    return document;
}

} // namespace common::json
