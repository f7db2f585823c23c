#pragma once

#include "data/config/settings.hpp"

#include <rapidjson/document.h>

#include <functional>
#include <string>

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

// Called with each element of "miners" that is not a valid miner.
using invalid_miner_handler = std::function<void(const rapidjson::Value& element)>;

// Reads a parsed configuration document into an existing record. It only
// adds: a valid "brvmws" member sets the server section, valid miner elements
// join the miner set (which is not cleared first); everything else of the
// record stays. Unusable members and elements are skipped; each skipped
// miner element goes to `on_invalid_miner` when one is given.
void decode(const rapidjson::Document& document, settings& record,
            const invalid_miner_handler& on_invalid_miner = {});

} // namespace data::config
