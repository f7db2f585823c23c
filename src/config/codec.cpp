#include "config/codec.hpp"

#include "data/device/ipv4_pattern.hpp"
#include "data/text/utf8.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace data::config {
namespace {

constexpr std::uint32_t max_port = 65535;

// A JSON string's text up to its first NUL: the configuration never carries
// NUL bytes on purpose, and everything downstream treats text as C strings.
std::string text_of(const rapidjson::Value& value) {
    const std::string_view text(value.GetString(), value.GetStringLength());
    return std::string(text.substr(0, text.find('\0')));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Same answers as a whole-text ECMAScript match of ^([^:]+):?(\d+)?$ : a
// non-empty host without a colon, optionally a colon, optionally digits after
// it. Without a colon the host is the whole text (trailing digits included).
// Hand-written so a long text cannot exhaust the stack of a regex engine.
std::optional<endpoint_t> parse_endpoint(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) {
        return std::nullopt;
    }
    endpoint_t endpoint{std::string(host), std::string(host), 443};
    if (colon == std::string_view::npos) {
        return endpoint;
    }
    const std::string_view digits = text.substr(colon + 1);
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Too large for a 32-bit signed integer: the member is not usable.
        // The store replaces the section by the built-in one anyway.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return std::nullopt;
        }
    }
    if (!digits.empty()) {
        // The historical format keeps the low 16 bits of a larger number.
        endpoint.port = static_cast<std::uint16_t>(value % 65536);
    }
    return endpoint;
}

std::optional<data::device::metadata_t> decode_miner(const rapidjson::Value& element) {
    if (!element.IsObject()) {
        return std::nullopt;
    }
    // FindMember gives the first member of a name; later duplicates are ignored.
    const auto plugin = element.FindMember("plugin");
    const auto ip = element.FindMember("ip");
    const auto port = element.FindMember("port");
    if (plugin == element.MemberEnd() || !plugin->value.IsString() || ip == element.MemberEnd() ||
        !ip->value.IsString() || port == element.MemberEnd() || !port->value.IsUint() ||
        port->value.GetUint() > max_port) {
        return std::nullopt;
    }
    data::device::metadata_t miner;
    miner.ip = text_of(ip->value);
    if (!data::device::matches_ipv4_pattern(miner.ip)) {
        return std::nullopt;
    }
    miner.plugin = text_of(plugin->value);
    miner.port = static_cast<std::uint16_t>(port->value.GetUint());
    const auto username = element.FindMember("username");
    if (username != element.MemberEnd() && username->value.IsString()) {
        miner.username = text_of(username->value);
    }
    const auto password = element.FindMember("password");
    if (password != element.MemberEnd() && password->value.IsString()) {
        miner.password = text_of(password->value);
    }
    // An escaped lone surrogate gets past the parser; written back it would
    // make a file that no strict reader, this one included, accepts.
    if (!data::text::is_utf8(miner.plugin) || !data::text::is_utf8(miner.username) ||
        !data::text::is_utf8(miner.password)) {
        return std::nullopt;
    }
    return miner;
}

// The server section as the file gives it: "address:port".
std::string endpoint_text(const endpoint_t& endpoint) {
    return endpoint.address + ":" + std::to_string(endpoint.port);
}

// Hands the record to a RapidJSON handler as the events of its JSON form, so
// that the document and the file's text come from one description: a
// document collects them (it copies every text, as the record may go), a
// writer prints them.
template <typename handler_t> bool write_settings(handler_t& out, const settings& record) {
    const auto text = [&out](std::string_view value) {
        return out.String(value.data(), static_cast<rapidjson::SizeType>(value.size()), true);
    };
    const auto key = [&out](std::string_view name) {
        return out.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true);
    };
    out.StartObject();
    if (record.brvmws) {
        key("brvmws");
        text(endpoint_text(*record.brvmws));
    }
    key("miners");
    out.StartArray();
    for (const auto& miner : record.miners) {
        out.StartObject();
        key("plugin");
        text(miner.plugin);
        key("ip");
        text(miner.ip);
        key("port");
        out.Uint(miner.port);
        key("username");
        text(miner.username);
        key("password");
        text(miner.password);
        out.EndObject(5);
    }
    out.EndArray(static_cast<rapidjson::SizeType>(record.miners.size()));
    return out.EndObject(record.brvmws ? 2 : 1);
}

} // namespace

rapidjson::Document encode(const settings& record) {
    rapidjson::Document document;
    const auto events = [&record](rapidjson::Document& handler) {
        return write_settings(handler, record);
    };
    document.Populate(events);
    return document;
}

std::string encode_text(const settings& record) {
    // About the size of one miner's element in the file, so that the buffer
    // seldom grows.
    constexpr std::size_t bytes_per_miner = 192;
    rapidjson::StringBuffer buffer;
    buffer.Reserve(64 + record.miners.size() * bytes_per_miner);
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    write_settings(writer, record);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void decode(const rapidjson::Document& document, settings& record,
            const invalid_miner_handler& on_invalid_miner) {
    if (!document.IsObject()) {
        return;
    }
    for (const auto& member : document.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        if (name == "brvmws") {
            if (member.value.IsString() && data::text::is_utf8(text_of(member.value))) {
                if (auto endpoint = parse_endpoint(text_of(member.value))) {
                    record.brvmws = std::move(*endpoint);
                }
            }
        } else if (name == "miners" && member.value.IsArray()) {
            record.miners.reserve(record.miners.size() + member.value.Size());
            for (const auto& element : member.value.GetArray()) {
                if (auto miner = decode_miner(element)) {
                    record.miners.insert(std::move(*miner));
                } else if (on_invalid_miner) {
                    on_invalid_miner(element);
                }
            }
        }
    }
}

} // namespace data::config
