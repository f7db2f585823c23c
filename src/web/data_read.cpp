#include "web/data.hpp"

#include "data/device/ipv4_pattern.hpp"
#include "data/text/utf8.hpp"

#include <rapidjson/allocators.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <limits>

namespace web::data {

namespace {

// The parser's value pool grows in chunks of this size.
constexpr std::size_t pool_chunk_size = 64 * 1024;

// The longest text the IPv4 pattern can match: "255.255.255.255".
constexpr std::size_t ipv4_text_max = 15;

// The first member of that name; later duplicates are ignored.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// A JSON string up to its first NUL, as the rest of the system stores texts.
std::string text_of(const rapidjson::Value& value) {
    return std::string(value.GetString());
}

std::string optional_text(const rapidjson::Value& object, const char* name) {
    const auto* value = member(object, name);
    return value != nullptr && value->IsString() ? text_of(*value) : std::string();
}

} // namespace

bool ipv4_pattern(std::string_view text) noexcept {
    return text.size() <= ipv4_text_max && ::data::device::matches_ipv4_pattern(text);
}

bool decode_miner(const rapidjson::Value& value, miner_set& miners) {
    if (!value.IsObject()) {
        return false;
    }
    const auto* plugin = member(value, "plugin");
    const auto* ip = member(value, "ip");
    const auto* port = member(value, "port");
    if (plugin == nullptr || !plugin->IsString() || ip == nullptr || !ip->IsString() ||
        port == nullptr || !port->IsUint()) {
        return false;
    }
    // A port beyond 16 bits is refused rather than wrapped into a miner nobody
    // asked for.
    if (port->GetUint() > std::numeric_limits<std::uint16_t>::max()) {
        return false;
    }
    ::data::device::metadata_t miner;
    miner.ip = text_of(*ip);
    if (!ipv4_pattern(miner.ip)) {
        return false;
    }
    miner.plugin = text_of(*plugin);
    miner.port = static_cast<std::uint16_t>(port->GetUint());
    miner.username = optional_text(value, "username");
    miner.password = optional_text(value, "password");
    // The parser lets an escaped lone surrogate through; the file must not
    // get it.
    if (!::data::text::is_utf8(miner.plugin) || !::data::text::is_utf8(miner.username) ||
        !::data::text::is_utf8(miner.password)) {
        return false;
    }
    miners.insert(std::move(miner));
    return true;
}

std::optional<miner_set> decode_miners(const std::string& body) {
    // A raw NUL is never valid JSON, and the parser would take it for the end
    // of the text, accepting whatever follows it.
    if (body.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    rapidjson::MemoryPoolAllocator<> pool(pool_chunk_size);
    rapidjson::Document document(&pool);
    // Strict parsing; iterative, so deeply nested input cannot exhaust the
    // stack of the thread that parses it. Texts must be valid UTF-8: they go
    // into the configuration file, which strict JSON readers would refuse.
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        body.data(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    const auto* list = member(document, "miners");
    if (list == nullptr || !list->IsArray()) {
        return std::nullopt;
    }
    miner_set miners;
    miners.reserve(list->Size());
    for (const auto& element : list->GetArray()) {
        if (!decode_miner(element, miners)) {
            return std::nullopt;
        }
    }
    return miners;
}

} // namespace web::data
