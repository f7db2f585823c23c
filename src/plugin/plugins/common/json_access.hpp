#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <string_view>

// Small readers over parsed miner replies, shared by the vendor decoders.
namespace common::json {

// A miner's reply parsed with the strict grammar up to its first NUL; nothing
// on a syntax error (the decoders log it). The iterative parser accepts and
// refuses exactly what the recursive one does, but keeps its stack on the
// heap: a reply of a million "[" must not exhaust the thread's stack.
inline std::optional<rapidjson::Document> parse_reply(const std::string& text) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    if (document.HasParseError()) {
        return std::nullopt;
    }
    return document;
}

// The first member of that name, or null.
inline const rapidjson::Value* find(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// The named array member of a reply's root object, or null.
inline const rapidjson::Value* find_array(const rapidjson::Value& root, const char* name) {
    if (!root.IsObject()) {
        return nullptr;
    }
    const rapidjson::Value* array = find(root, name);
    return array != nullptr && array->IsArray() ? array : nullptr;
}

// A string value with its full length (embedded NULs included).
inline std::string_view view(const rapidjson::Value& text) {
    return {text.GetString(), text.GetStringLength()};
}

} // namespace common::json
