#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// Small readers over parsed miner replies, shared by the vendor decoders.
namespace common::json {

// A miner's reply parsed with the strict grammar up to its first NUL; nothing
// on a syntax error (`parse` below logs it). The iterative parser accepts and
// refuses exactly what the recursive one does, but keeps its stack on the
// heap: a reply of a million "[" must not exhaust the thread's stack. Texts
// must be valid UTF-8: they go on to the remote server, whose strict reader
// would refuse the whole message. Parsed with its length: on a text that ends
// inside a multi-byte sequence the encoding check reads the sequence's bytes
// without looking for the terminator, past the end of a bare C string.
//
// The parser checks the raw bytes only: an escape such as "\udc00" (a lone
// low surrogate) decodes to bytes that are no UTF-8. Every member name and
// string value of the parsed document is therefore checked too, and a reply
// with such a text is refused like one that does not parse.
std::optional<rapidjson::Document> parse_reply(const std::string& text);

// `parse_reply` for the decoders: a syntax error logs "Failed to parse json
// message". Every decoder starts with it.
std::optional<rapidjson::Document> parse(const std::string& text);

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

// The first value `pick` gives for an object element of the root's array
// member `name`, trying the elements in order; no value when the root is no
// object with such an array, or when `pick` gives none for every element.
// `pick` takes a `const rapidjson::Value&` and returns a `std::optional`.
template <typename pick_t>
auto first_object(const rapidjson::Value& root, const char* name, pick_t&& pick)
    -> std::invoke_result_t<pick_t&, const rapidjson::Value&> {
    const rapidjson::Value* array = find_array(root, name);
    if (array == nullptr) {
        return std::nullopt;
    }
    for (const rapidjson::Value& element : array->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        if (auto picked = pick(element)) {
            return picked;
        }
    }
    return std::nullopt;
}

// The same on a reply text, parsed (and a syntax error logged) by `parse`.
template <typename pick_t>
auto first_object(const std::string& text, const char* name, pick_t&& pick)
    -> std::invoke_result_t<pick_t&, const rapidjson::Value&> {
    const auto document = parse(text);
    if (!document) {
        return std::nullopt;
    }
    return first_object(*document, name, pick);
}

} // namespace common::json
