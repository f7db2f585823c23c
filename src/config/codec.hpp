#pragma once

#include "data/config/settings.hpp"

#include <rapidjson/document.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace data::config {

// The configuration file's JSON form: an object with "brvmws" (written only
// when the record has a server section, as "address:port") and "miners" (an
// array, empty when there are none). Cannot fail.
rapidjson::Document encode(const settings& record);

// The file's text: `encode`'s document as RapidJSON's pretty writer prints
// it (four blanks a level, line feeds, ": " after names, no line end at the
// end), written straight from the record. Building the document first cost
// more than writing it, with thousands of miners.
std::string encode_text(const settings& record);

// What `decode` reports of the parts of a document that it does not keep.
struct decode_report_t {
    // Each element of "miners" that is not a valid miner, with its place in
    // that array counted from 1: it is not read.
    std::function<void(const rapidjson::Value& element, std::size_t position)> invalid_miner;
    // Each valid miner element with members other than the five of a miner,
    // with their names (each once, in document order, quoted and escaped as
    // JSON writes them): the miner is read, those members are not kept.
    std::function<void(const rapidjson::Value& element, const std::vector<std::string>& names)>
        unknown_members;
};

// A JSON value's kind, in words: "null", "a boolean", "an object", "an
// array", "a string" or "a number".
std::string_view kind_of(const rapidjson::Value& value);

// Reads a parsed configuration document into an existing record. It only
// adds: a valid "brvmws" member sets the server section, valid miner elements
// join the miner set (which is not cleared first); everything else of the
// record stays. A "brvmws" it cannot use is skipped.
//
// A document of another shape (a root that is not an object, a "miners" that
// is not an array, a root member other than "brvmws" and "miners") is refused
// whole: nothing of it is read, nothing is reported, and the result says why,
// naming the member. Such a file most likely holds the miner list under
// another name or form, and a rewrite of what was read would lose it.
[[nodiscard]] std::optional<std::string>
decode(const rapidjson::Document& document, settings& record, const decode_report_t& report = {});

} // namespace data::config
