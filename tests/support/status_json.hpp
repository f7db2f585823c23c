#pragma once

#include "data/mining/status.hpp"
#include "support/fixtures.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Fixture files as documents, and the status record a plugin must derive
// (tests/fixtures/<vendor>/status.json) as a data::mining::status_t.
namespace test_support {

// A fixture file parsed: a test that needs a variant edits the document and
// hands `to_text` of it to the fake or the reply table, so the change shows
// where it matters.
inline rapidjson::Document fixture_document(const std::string& path) {
    rapidjson::Document document;
    document.Parse(fixture(path).c_str());
    if (document.HasParseError()) {
        throw std::runtime_error("the fixture " + path + " is no JSON");
    }
    return document;
}

inline std::string to_text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

namespace status_json {

inline const rapidjson::Value* optional_member(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

inline const rapidjson::Value& member(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = optional_member(object, name);
    if (value == nullptr) {
        throw std::runtime_error(std::string("a status record without \"") + name + "\"");
    }
    return *value;
}

inline std::string text(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = optional_member(object, name);
    return value == nullptr ? std::string() : std::string(value->GetString());
}

inline std::vector<data::mining::value_t> values(const rapidjson::Value& object, const char* name) {
    std::vector<data::mining::value_t> result;
    for (const auto& value : member(object, name).GetArray()) {
        result.push_back({text(value, "name"), member(value, "value").GetUint()});
    }
    return result;
}

inline std::optional<std::uint32_t> power(const rapidjson::Value& object) {
    const rapidjson::Value* value = optional_member(object, "power");
    if (value == nullptr || value->IsNull()) {
        return std::nullopt;
    }
    return value->GetUint();
}

inline data::mining::state_t state(const rapidjson::Value& object) {
    return static_cast<data::mining::state_t>(member(object, "state").GetUint());
}

} // namespace status_json

// A status record written as JSON: the members of data::mining::status_t by
// their names, readings as {"name", "value"}; "worker_name", "ip" and
// "power" may be left out (empty, empty, none).
inline data::mining::status_t status_from_json(const rapidjson::Value& record) {
    using namespace status_json;
    data::mining::status_t status;
    status.pool = text(record, "pool");
    status.user = text(record, "user");
    status.worker = text(record, "worker");
    status.worker_name = text(record, "worker_name");
    status.firmware = text(record, "firmware");
    status.state = state(record);
    status.fans = values(record, "fans");
    status.power = power(record);
    for (const auto& entry : member(record, "boards").GetArray()) {
        data::mining::board_t board;
        board.id = text(entry, "id");
        board.name = text(entry, "name");
        board.kind = static_cast<std::uint8_t>(member(entry, "kind").GetUint());
        board.state = state(entry);
        board.algorithm = static_cast<std::uint16_t>(member(entry, "algorithm").GetUint());
        board.hashrate = member(entry, "hashrate").GetDouble();
        board.temperatures = values(entry, "temperatures");
        board.power = power(entry);
        status.boards.push_back(std::move(board));
    }
    status.uptime = member(record, "uptime").GetUint();
    status.ip = text(record, "ip");
    status.locate = member(record, "locate").GetBool();
    return status;
}

// The same record as a plugin builds it when none of the miner's pools is
// active: nothing mined, no pool, user or worker.
inline data::mining::status_t without_active_pool(data::mining::status_t status) {
    status.state = data::mining::state_t::unknown;
    status.pool.clear();
    status.user.clear();
    status.worker.clear();
    return status;
}

// tests/fixtures/<vendor>/status.json.
inline data::mining::status_t fixture_status(const std::string& vendor) {
    return status_from_json(fixture_document(vendor + "/status.json"));
}

} // namespace test_support
