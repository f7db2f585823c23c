#include "plugin/plugins/common/json_access.hpp"

#include "brv/log/logger.hpp"
#include "data/text/utf8.hpp"

#include <vector>

namespace common::json {
namespace {

// Whether every member name and string value in `root` is UTF-8. Walks with
// a stack on the heap, as the parser does: a deep reply cannot exhaust the
// thread's stack, and each value is visited once.
bool texts_are_utf8(const rapidjson::Value& root) {
    std::vector<const rapidjson::Value*> pending{&root};
    while (!pending.empty()) {
        const rapidjson::Value& value = *pending.back();
        pending.pop_back();
        if (value.IsString()) {
            if (!data::text::is_utf8(view(value))) {
                return false;
            }
        } else if (value.IsArray()) {
            for (const auto& element : value.GetArray()) {
                pending.push_back(&element);
            }
        } else if (value.IsObject()) {
            for (const auto& member : value.GetObject()) {
                if (!data::text::is_utf8(view(member.name))) {
                    return false;
                }
                pending.push_back(&member.value);
            }
        }
    }
    return true;
}

} // namespace

std::optional<rapidjson::Document> parse_reply(const std::string& text) {
    const std::string_view until_nul(text.c_str());
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        until_nul.data(), until_nul.size());
    if (document.HasParseError() || !texts_are_utf8(document)) {
        return std::nullopt;
    }
    return document;
}

std::optional<rapidjson::Document> parse(const std::string& text) {
    auto document = parse_reply(text);
    if (!document) {
        BRV_LOG_ERROR("Failed to parse json message");
    }
    return document;
}

} // namespace common::json
