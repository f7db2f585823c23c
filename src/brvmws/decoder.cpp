/*
 * Turns one received text into a `message`. `decode` parses it as strict JSON, and `read_message`
 * picks a reader by the "method" member. Each reader pulls its fields through the `require_*`
 * helpers, which throw `decode_error` on a missing or mistyped member. `decode` catches every
 * exception and turns it into the decoder error code and an empty message, so nothing escapes its
 * noexcept. Two methods, "sma" and "exchange_rates", carry further JSON inside a string member,
 * which is parsed again with the same strict parser.
 */
#include "brvmws/decoder.hpp"

#include "om_error.hpp"

#include "brv/log/logger.hpp"

#include <rapidjson/document.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace brvmws {
namespace {

using json = rapidjson::Value;

// A failure with a reason. The part that comes from the server is kept apart
// so that the log line can treat it as outside text (capped; its control
// bytes escaped by the layout).
class decode_error : public std::runtime_error {
public:
    // `what()` gets the three parts joined; the parts are also kept apart for the log line in
    // `decode`, which escapes only the middle one.
    explicit decode_error(std::string own, std::string outside = {}, std::string tail = {})
        : std::runtime_error(own + outside + tail)
        , own_(std::move(own))
        , outside_(std::move(outside))
        , tail_(std::move(tail)) {}

    const std::string& own() const noexcept { return own_; }
    const std::string& outside() const noexcept { return outside_; }
    const std::string& tail() const noexcept { return tail_; }

private:
    std::string own_;
    std::string outside_;
    std::string tail_;
};

decode_error missing(std::string_view name) {
    return decode_error("Missing " + std::string(name) + ": " + std::string(name));
}

decode_error wrong_type(std::string_view name) {
    return decode_error("Invalid type for " + std::string(name) + ": " + std::string(name));
}

// An element (or a member value) inside `holder` has the wrong type. The
// holder's name may come from the server.
decode_error wrong_element(std::string holder) {
    // The holder goes in the outside part because some callers pass member names read from the
    // server, as in the exchange readers below.
    return decode_error("Invalid type for value: ", std::move(holder));
}

// miner.set.mutable words its own errors about its top-level members.
decode_error missing_quoted(std::string_view name) {
    return decode_error("Missing '" + std::string(name) + "'");
}

decode_error wrong_type_quoted(std::string_view name) {
    return decode_error("Invalid type for '" + std::string(name) + "'");
}

// Strict JSON read up to the first NUL byte. The iterative parser accepts
// and refuses exactly what the recursive one does but keeps its stack on the
// heap, so deeply nested input cannot exhaust the thread's stack.
bool parse(const std::string& text, rapidjson::Document& document) {
    // Passing `c_str()` makes the parser stop at the first NUL, so text after an embedded NUL is
    // never seen.
    document.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(text.c_str());
    return !document.HasParseError();
}

// A JSON string is taken up to its first NUL.
std::string text_of(const json& string) {
    const std::string_view whole(string.GetString(), string.GetStringLength());
    // With no NUL, `find` yields npos and `substr(0, npos)` keeps the whole string.
    return std::string(whole.substr(0, whole.find('\0')));
}

bool name_is(const json& name, std::string_view expected) {
    return std::string_view(name.GetString(), name.GetStringLength()) == expected;
}

// The first member of that exact name; a value that is no object has none.
const json* find(const json& object, const char* name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    // `FindMember` searches in member order, so of duplicate names the first is taken and later
    // ones are ignored.
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

const json& require(const json& object, const char* name) {
    const json* member = find(object, name);
    if (member == nullptr) {
        // A `holder` that is no object lands here too, since `find` returns null for it; a
        // non-object exchange thus reads as a missing "coin".
        throw missing(name);
    }
    return *member;
}

std::int32_t require_int(const json& object, const char* name) {
    const json& member = require(object, name);
    // `IsInt` holds only for integers that fit 32 signed bits: 1.0 or 3000000000 is refused as a
    // wrong type.
    if (!member.IsInt()) {
        throw wrong_type(name);
    }
    return member.GetInt();
}

std::string require_string(const json& object, const char* name) {
    const json& member = require(object, name);
    if (!member.IsString()) {
        throw wrong_type(name);
    }
    return text_of(member);
}

const json& require_array(const json& object, const char* name) {
    const json& member = require(object, name);
    if (!member.IsArray()) {
        throw wrong_type(name);
    }
    return member;
}

const json& require_object(const json& object, const char* name) {
    const json& member = require(object, name);
    if (!member.IsObject()) {
        throw wrong_type(name);
    }
    return member;
}

markets read_markets(const json& root) {
    markets result;
    for (const json& element : require_array(root, "data").GetArray()) {
        if (!element.IsString()) {
            throw wrong_element("data");
        }
        result.data.insert(text_of(element));
    }
    return result;
}

sma read_sma(const json& root) {
    sma result;
    rapidjson::Document stable;
    // "stable" is a string that itself holds a JSON array, e.g. "[3,7]"; a text that does not
    // parse and one that parses to a non-array give the same error.
    if (!parse(require_string(root, "stable"), stable) || !stable.IsArray()) {
        throw wrong_element("stable");
    }
    for (const json& element : stable.GetArray()) {
        if (!element.IsInt()) {
            throw wrong_element("stable");
        }
        // The cast keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
        result.stable.insert(static_cast<std::uint16_t>(element.GetInt()));
    }
    for (const json& pair : require_array(root, "data").GetArray()) {
        if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsInt() || !pair[1].IsString()) {
            throw wrong_element("data");
        }
        // std::stod throws on a text that holds no number; the caller logs
        // that without a reason.
        const double rate = std::stod(text_of(pair[1]));
        result.data.emplace(static_cast<std::uint16_t>(pair[0].GetInt()), rate);
    }
    return result;
}

exchange_rates read_exchange_rates(const json& root) {
    rapidjson::Document document;
    // "data" is a string holding a JSON document; "exchanges" and "exchanges_fiat" are read from
    // that inner document, not from the message.
    if (!parse(require_string(root, "data"), document)) {
        throw wrong_element("data");
    }
    double btc_rate = 0.0;
    for (const json& exchange : require_array(document, "exchanges").GetArray()) {
        // Every exchange must be an object with a string "coin", even one that is not BTC.
        if (require_string(exchange, "coin") != "BTC") {
            continue;
        }
        for (const auto& member : exchange.GetObject()) {
            if (name_is(member.name, "coin")) {
                continue;
            }
            if (!member.value.IsString()) {
                throw wrong_element(text_of(member.name));
            }
            // Every other member of a BTC entry is a rate, and the last one read wins, across BTC
            // entries too; e.g. {"coin":"BTC","a":"40000","b":"41000"} leaves 41000.
            btc_rate = std::stod(text_of(member.value));
        }
    }
    // This catches both no BTC entry at all and a rate that reads as zero, so the division below
    // never divides by zero.
    if (btc_rate == 0.0) {
        throw decode_error("Invalid exchange value");
    }
    exchange_rates result;
    for (const auto& member : require_object(document, "exchanges_fiat").GetObject()) {
        // `IsDouble` is false for a JSON integer, so a fiat value written as 2 is refused while
        // 2.0 is accepted.
        if (!member.value.IsDouble()) {
            throw wrong_element(text_of(member.name));
        }
        // The fiat value times the BTC rate is inverted; e.g. 0.5 with a BTC rate of 40000 gives 1
        // / 20000 = 0.00005.
        result.rates.emplace(text_of(member.name), 1.0 / (member.value.GetDouble() * btc_rate));
    }
    return result;
}

// The records of mining.start, .stop, .enable and .disable, of the two
// renames and of miner.reset: an id and one text.
template <typename Record, std::string Record::*Text>
Record read_id_and_text(const json& root, const char* name) {
    Record result;
    // The id is read before the text, so a message lacking both reports the id.
    result.id = require_int(root, "id");
    result.*Text = require_string(root, name);
    return result;
}

executed read_executed(const json& root) {
    const json& params = require_array(root, "params");
    // Entries past the third are ignored.
    if (params.Size() < 3 || !params[0].IsInt() || !params[1].IsInt() || !params[2].IsString()) {
        throw wrong_element("params");
    }
    return {params[0].GetInt(), params[1].GetInt(), text_of(params[2])};
}

server_bye read_server_bye(const json& root) {
    const json& params = require_array(root, "params");
    if (params.Size() < 2 || !params[0].IsInt() || !params[1].IsString()) {
        throw wrong_element("params");
    }
    // The code keeps its low eight bits: 256 becomes 0 and 300 becomes 44.
    return {static_cast<std::uint8_t>(params[0].GetInt()), text_of(params[1])};
}

// One entry of a "properties" list; the first entry of an id wins.
void read_property_entry(const json& entry, std::map<std::int32_t, value>& properties) {
    if (!entry.IsObject()) {
        throw wrong_element("object");
    }
    const std::int32_t id = require_int(entry, "prop_id");
    const json& raw = require(entry, "value");
    value converted;
    if (raw.IsInt()) {
        converted = raw.GetInt();
    } else if (raw.IsBool()) {
        converted = raw.GetBool();
    } else if (raw.IsString()) {
        converted = text_of(raw);
    } else {
        throw decode_error("Invalid property \"value\" type");
    }
    // `std::map::emplace` leaves an existing id untouched, so a later entry with the same id is
    // dropped.
    properties.emplace(id, std::move(converted));
}

void read_property_list(const json& list, std::map<std::int32_t, value>& properties) {
    if (!list.IsArray()) {
        throw wrong_type_quoted("properties");
    }
    for (const json& entry : list.GetArray()) {
        read_property_entry(entry, properties);
    }
}

set_mutable read_set_mutable(const json& root) {
    // All three are looked up at once, but "id" is checked first, so its errors come before any
    // error in the lists.
    const json* id = find(root, "id");
    const json* properties = find(root, "properties");
    const json* devices = find(root, "devices");
    if (id == nullptr) {
        throw missing_quoted("id");
    }
    if (!id->IsInt()) {
        throw wrong_type_quoted("id");
    }
    set_mutable result;
    result.id = id->GetInt();
    if (properties != nullptr) {
        // Top-level properties go in before the devices' lists, so for a shared id the top-level
        // value is kept.
        read_property_list(*properties, result.properties);
    }
    if (devices != nullptr) {
        if (!devices->IsArray()) {
            throw wrong_type_quoted("devices");
        }
        for (const json& device : devices->GetArray()) {
            if (!device.IsObject()) {
                throw wrong_type_quoted("device");
            }
            // A device without "properties" adds nothing; the result can hold no properties at all
            // when neither list is present.
            if (const json* list = find(device, "properties")) {
                read_property_list(*list, result.properties);
            }
        }
    }
    return result;
}

// Parameters of a kind a value cannot hold are skipped.
call_action read_call_action(const json& root) {
    call_action result;
    result.id = require_int(root, "id");
    result.action_id = require_int(root, "action_id");
    for (const json& parameter : require_array(root, "parameters").GetArray()) {
        if (parameter.IsInt()) {
            // Skipping shifts the positions that follow: [1, 2.5, "a"] yields the two parameters 1
            // and "a".
            result.parameters.emplace_back(parameter.GetInt());
        } else if (parameter.IsBool()) {
            result.parameters.emplace_back(parameter.GetBool());
        } else if (parameter.IsString()) {
            result.parameters.emplace_back(text_of(parameter));
        }
    }
    return result;
}

message read_message(const json& root) {
    // A root that is not an object has no members, so non-object JSON such as an array is reported
    // as a missing method.
    const json* method_member = find(root, "method");
    if (method_member == nullptr) {
        throw missing("method");
    }
    if (!method_member->IsString()) {
        throw wrong_type("method");
    }
    const std::string method = text_of(*method_member);
    if (method == "markets") {
        return read_markets(root);
    }
    if (method == "sma") {
        return read_sma(root);
    }
    if (method == "exchange_rates") {
        return read_exchange_rates(root);
    }
    if (method == "mining.start") {
        return read_id_and_text<mining_start, &mining_start::device>(root, "device");
    }
    if (method == "mining.stop") {
        return read_id_and_text<mining_stop, &mining_stop::device>(root, "device");
    }
    if (method == "mining.enable") {
        return read_id_and_text<mining_enable, &mining_enable::device>(root, "device");
    }
    if (method == "mining.disable") {
        return read_id_and_text<mining_disable, &mining_disable::device>(root, "device");
    }
    if (method == "mining.set.username") {
        return read_id_and_text<mining_set_address, &mining_set_address::username>(root,
                                                                                   "username");
    }
    if (method == "mining.set.worker") {
        return read_id_and_text<mining_set_worker_name, &mining_set_worker_name::worker>(root,
                                                                                         "worker");
    }
    if (method == "miner.reset") {
        return read_id_and_text<miner_reset, &miner_reset::level>(root, "level");
    }
    if (method == "executed") {
        return read_executed(root);
    }
    if (method == "server.bye") {
        return read_server_bye(root);
    }
    if (method == "miner.set.mutable") {
        return read_set_mutable(root);
    }
    if (method == "miner.call.action") {
        return read_call_action(root);
    }
    if (method == "balance" || method == "versions") {
        // The default-constructed message is returned with success set, and the client's dispatch
        // drops it in its default branch.
        return message{}; // understood, but nothing to hand on
    }
    // The method comes from the server, so it goes in the outside part and is escaped when logged.
    throw decode_error("Unsupported method type: '", method, "'");
}

} // namespace

message decode(const std::string& text, boost::system::error_code& ec) noexcept {
    // The error is set first so every early return and every catch leaves it set; only the
    // complete read below clears it.
    ec = om::make_error_code(om::errc::decoder);
    try {
        rapidjson::Document document;
        if (!parse(text, document)) {
            BRV_LOG_ERROR("Message parse error");
            // Parse errors are logged at error level, while field errors are logged at debug level
            // in the catches below.
            return message{};
        }
        message result = read_message(document);
        ec = om::make_error_code(om::errc::success);
        return result;
    } catch (const decode_error& error) {
        // Only the outside part is escaped and capped; the fixed wording around it is written as
        // it stands.
        BRV_LOG_DEBUG("Decoding error: " << error.own() << brv::log::outside(error.outside())
                                         << error.tail());
    } catch (const std::exception&) {
        // Failed number conversions and lack of memory carry no reason.
        BRV_LOG_DEBUG("Decoding error");
    }
    return message{};
}

} // namespace brvmws
