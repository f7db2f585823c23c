#include "config/codec.hpp"

#include "data/device/ipv4_pattern.hpp"
#include "data/text/utf8.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The members of a miner element; the file keeps no others.
constexpr std::array<std::string_view, 5> miner_members{"plugin", "ip", "port", "username",
                                                        "password"};

std::string_view name_of(const rapidjson::Value& name) {
    return {name.GetString(), name.GetStringLength()};
}

// A credential: its text, or empty when the member is absent or null. A value
// of another kind is no credential the miner could take: false.
bool read_credential(const rapidjson::Value& element, const char* name, std::string& out) {
    const auto member = element.FindMember(name);
    if (member == element.MemberEnd() || member->value.IsNull()) {
        return true;
    }
    if (!member->value.IsString()) {
        return false;
    }
    out = text_of(member->value);
    return true;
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
    if (!read_credential(element, "username", miner.username) ||
        !read_credential(element, "password", miner.password)) {
        return std::nullopt;
    }
    // An escaped lone surrogate gets past the parser; written back it would
    // make a file that no strict reader, this one included, accepts.
    if (!data::text::is_utf8(miner.plugin) || !data::text::is_utf8(miner.username) ||
        !data::text::is_utf8(miner.password)) {
        return std::nullopt;
    }
    return miner;
}

// A member name as the file writes it: quoted, with JSON's escapes.
std::string quoted(const rapidjson::Value& name) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(name.GetString(), name.GetStringLength());
    return {buffer.GetString(), buffer.GetSize()};
}

// The names of an element's members that a miner does not have, each once,
// quoted as JSON.
std::vector<std::string> unknown_members(const rapidjson::Value& element) {
    std::vector<std::string> names;
    for (const auto& member : element.GetObject()) {
        if (std::find(miner_members.begin(), miner_members.end(), name_of(member.name)) !=
            miner_members.end()) {
            continue;
        }
        if (auto name = quoted(member.name);
            std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Why the document is not of the file's shape, or nothing when it is.
std::optional<std::string> shape_fault(const rapidjson::Document& document) {
    if (!document.IsObject()) {
        return "the root is " + std::string(kind_of(document)) + ", not an object";
    }
    for (const auto& member : document.GetObject()) {
        const std::string_view name = name_of(member.name);
        if (name == "brvmws") {
            continue;
        }
        if (name != "miners") {
            return "member " + quoted(member.name) + R"( is neither "brvmws" nor "miners")";
        }
        if (!member.value.IsArray()) {
            return R"(member "miners" is )" + std::string(kind_of(member.value)) + ", not an array";
        }
    }
    return std::nullopt;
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

std::string_view kind_of(const rapidjson::Value& value) {
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return "a boolean";
    case rapidjson::kObjectType:
        return "an object";
    case rapidjson::kArrayType:
        return "an array";
    case rapidjson::kStringType:
        return "a string";
    case rapidjson::kNumberType:
        return "a number";
    }
    return "a value";
}

std::optional<std::string> decode(const rapidjson::Document& document, settings& record,
                                  const decode_report_t& report) {
    if (auto fault = shape_fault(document)) {
        return fault;
    }
    for (const auto& member : document.GetObject()) {
        if (name_of(member.name) == "brvmws") {
            if (member.value.IsString() && data::text::is_utf8(text_of(member.value))) {
                if (auto endpoint = parse_endpoint(text_of(member.value))) {
                    record.brvmws = std::move(*endpoint);
                }
            }
            continue;
        }
        // "miners", an array: the shape was checked above.
        record.miners.reserve(record.miners.size() + member.value.Size());
        std::size_t position = 0;
        for (const auto& element : member.value.GetArray()) {
            ++position;
            auto miner = decode_miner(element);
            if (!miner) {
                if (report.invalid_miner) {
                    report.invalid_miner(element, position);
                }
                continue;
            }
            record.miners.insert(std::move(*miner));
            if (report.unknown_members) {
                if (const auto names = unknown_members(element); !names.empty()) {
                    report.unknown_members(element, names);
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace data::config
