/*
 * Builds the JSON texts that the web API sends. The status and miner documents are built as
 * rapidjson values inside one document's allocator and are then written compactly by a single
 * helper. The success and error replies instead are fixed, spaced texts. Every value added to a
 * document must come from that document's own allocator.
 */
#include "web/data.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace web::data {

namespace {

// Copies the text with its explicit length, so embedded NUL bytes are kept instead of ending the
// string. The copy lives in `allocator`, which must be the owning document's.
rapidjson::Value text(const std::string& value, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()),
                            allocator);
}

// The writer adds no whitespace. The result takes the buffer's size rather than stopping at a NUL,
// so escaped content stays whole.
std::string write(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace

rapidjson::Value encode_network(const utils::network::interface::interface_t& network,
                                rapidjson::Document::AllocatorType& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("subnet", text(network.subnet, allocator), allocator);
    // cidr is written as a signed 32-bit JSON number, whatever its own type.
    object.AddMember("cidr", rapidjson::Value(static_cast<std::int32_t>(network.cidr)), allocator);
    return object;
}

std::string encode_status(const status_t& status) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();

    rapidjson::Value plugins(rapidjson::kArrayType);
    for (const auto& name : status.plugins) {
        plugins.PushBack(text(name, allocator), allocator);
    }
    rapidjson::Value networks(rapidjson::kArrayType);
    for (const auto& network : status.networks) {
        networks.PushBack(encode_network(network, allocator), allocator);
    }

    // The page reads the members by name, but the text is compared as a whole
    // by tools: keep this order.
    document.AddMember("version", text(status.version, allocator), allocator);
    // AddMember moves the array into the document and leaves `plugins` null, so it must not be
    // read afterwards; the same holds for `networks`.
    document.AddMember("plugins", plugins, allocator);
    document.AddMember("networks", networks, allocator);
    return write(document);
}

rapidjson::Value encode_miner(const miner_config_t& miner,
                              rapidjson::Document::AllocatorType& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("plugin", text(miner.plugin, allocator), allocator);
    object.AddMember("ip", text(miner.ip, allocator), allocator);
    // The 16-bit port is widened to unsigned and written as a plain JSON number, e.g. 4028.
    object.AddMember("port", rapidjson::Value(static_cast<unsigned>(miner.port)), allocator);
    object.AddMember("username", text(miner.username, allocator), allocator);
    object.AddMember("password", text(miner.password, allocator), allocator);
    // Without an error, no member is written at all, rather than null or an empty string.
    if (miner.error.has_value()) {
        object.AddMember("error", text(*miner.error, allocator), allocator);
    }
    return object;
}

std::string encode_miners(const std::vector<miner_config_t>& miners) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    // Reserves once so the array does not regrow in the document's pool for each miner.
    list.Reserve(static_cast<rapidjson::SizeType>(miners.size()), allocator);
    for (const auto& miner : miners) {
        list.PushBack(encode_miner(miner, allocator), allocator);
    }
    document.AddMember("miners", list, allocator);
    return write(document);
}

std::string success_reply() {
    return "{ \"success\": true }";
}

std::string error_reply(const std::string& message) {
    // The message is one JSON string, quotes included: texts of error codes
    // may carry quotation marks, backslashes or control bytes.
    rapidjson::StringBuffer quoted;
    rapidjson::Writer<rapidjson::StringBuffer> writer(quoted);
    writer.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
    // Uses the same spaced layout as success_reply, with the message appended already quoted.
    std::string reply = "{ \"error\": true, \"message\": ";
    reply.append(quoted.GetString(), quoted.GetSize());
    reply.append(" }");
    return reply;
}

} // namespace web::data
