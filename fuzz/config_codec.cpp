// The configuration file codec: any file the store can parse decodes without
// harm (or is refused whole, reading nothing), and what it decodes is read
// back unchanged from the file it writes.
#include "config/codec.hpp"
#include "support/fuzz_support.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

// Parsed as the store parses the file.
bool parse(rapidjson::Document& document, const char* text, std::size_t size) {
    document.Parse<rapidjson::kParseIterativeFlag>(text, size);
    return !document.HasParseError();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rapidjson::Document document;
    if (!parse(document, reinterpret_cast<const char*>(data), size)) {
        return 0;
    }
    data::config::settings read;
    if (data::config::decode(document, read)) {
        // Refused whole: nothing of it is read.
        FUZZ_CHECK(!read.brvmws && read.miners.empty());
        return 0;
    }

    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    data::config::encode(read).Accept(writer);

    rapidjson::Document written;
    FUZZ_CHECK(parse(written, buffer.GetString(), buffer.GetSize()));
    data::config::settings again;
    FUZZ_CHECK(!data::config::decode(written, again));
    FUZZ_CHECK(again.brvmws == read.brvmws);
    FUZZ_CHECK(again.miners == read.miners);
    return 0;
}
