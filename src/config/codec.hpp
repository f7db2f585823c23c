#pragma once

#include "data/config/settings.hpp"

#include <rapidjson/document.h>

namespace data::config {

// The configuration file's JSON form: an object with "brvmws" (written only
// when the record has a server section, as "address:port") and "miners" (an
// array, empty when there are none). Cannot fail.
rapidjson::Document encode(const settings& record);

// Reads a parsed configuration document into an existing record. It only
// adds: a valid "brvmws" member sets the server section, valid miner elements
// join the miner set (which is not cleared first); everything else of the
// record stays. Unusable members and elements are skipped silently.
void decode(const rapidjson::Document& document, settings& record);

} // namespace data::config
