/*
 * Reads a vendor's expected status record from a JSON fixture into a data::mining::status_t.
 * status_fixture loads the file text through fixture, parses it with rapidjson and fills each
 * member in turn through the detail helpers: member throws on an absent key, text copies a string,
 * values builds a name/value list, and power turns absent or null into no value. Each entry of
 * "boards" becomes a board_t, appended in file order. An unparsable file or any absent required
 * member ends in std::runtime_error, so a broken fixture fails the test instead of yielding
 * defaults.
 */
#pragma once

#include "build_config.hpp"
#include "data/mining/status.hpp"
#include "support/fixtures.hpp"

#include <rapidjson/document.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The status record a plugin must derive from a vendor's canned replies, kept
// as status.json beside them: every member of `data::mining::status_t` by its
// name, enumerations as their numbers; "power" absent or null for none, "ip"
// absent where the test sets it.
namespace test_support {

namespace status_fixture_detail {

// Throws with the absent key in the message, so a typo in a fixture is named in the test failure.
inline const rapidjson::Value& member(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd()) {
        throw std::runtime_error(std::string("status fixture: no \"") + name + "\"");
    }
    return found->value;
}

inline std::string text(const rapidjson::Value& object, const char* name) {
    const auto& value = member(object, name);
    // Copies with the explicit length, so a string holding an embedded NUL keeps all its bytes.
    return {value.GetString(), value.GetStringLength()};
}

// Absent or null: no power reported.
inline std::optional<std::uint32_t> power(const rapidjson::Value& object) {
    const auto found = object.FindMember("power");
    if (found == object.MemberEnd() || found->value.IsNull()) {
        return std::nullopt;
    }
    return found->value.GetUint();
}

inline std::vector<data::mining::value_t> values(const rapidjson::Value& object, const char* name) {
    std::vector<data::mining::value_t> result;
    // Each element must be an object with "name" and "value"; file order is kept, so two fans stay
    // in the order written.
    for (const auto& element : member(object, name).GetArray()) {
        result.push_back({text(element, "name"), member(element, "value").GetUint()});
    }
    return result;
}

} // namespace status_fixture_detail

inline data::mining::status_t status_fixture(std::string_view path) {
    using namespace status_fixture_detail;
    const std::string json = fixture(path);
    rapidjson::Document document;
    document.Parse(json.c_str());
    // A document that parses but is not an object, such as an array, is rejected here because
    // every lookup below needs an object.
    if (document.HasParseError() || !document.IsObject()) {
        throw std::runtime_error("status fixture: " + std::string(path) + " is no JSON object");
    }
    data::mining::status_t status;
    status.pool = text(document, "pool");
    status.user = text(document, "user");
    status.worker = text(document, "worker");
    status.worker_name = text(document, "worker_name");
    status.firmware = text(document, "firmware");
    // The number is cast without a range check, so the fixture must hold a value the enumeration
    // defines.
    status.state = static_cast<data::mining::state_t>(member(document, "state").GetUint());
    status.fans = values(document, "fans");
    status.power = power(document);
    for (const auto& element : member(document, "boards").GetArray()) {
        data::mining::board_t board;
        board.id = text(element, "id");
        board.name = text(element, "name");
        // Read as unsigned and narrowed by the cast: a kind of 300 would become 44, so the fixture
        // must keep these in range.
        board.kind = static_cast<std::uint8_t>(member(element, "kind").GetUint());
        board.state = static_cast<data::mining::state_t>(member(element, "state").GetUint());
        board.algorithm = static_cast<std::uint16_t>(member(element, "algorithm").GetUint());
        board.hashrate = member(element, "hashrate").GetDouble();
        board.temperatures = values(element, "temperatures");
        board.power = power(element);
        status.boards.push_back(std::move(board));
    }
    status.uptime = member(document, "uptime").GetUint();
    // "ip" is optional; when it is absent, status.ip keeps its default for the test to set.
    if (document.HasMember("ip")) {
        status.ip = text(document, "ip");
    }
    status.locate = member(document, "locate").GetBool();
    return status;
}

} // namespace test_support
