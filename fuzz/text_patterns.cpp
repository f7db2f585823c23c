// The configuration's two text patterns are hand-written matchers in place of
// regular expressions: on short texts each gives what its pattern gives.
#include "config/codec.hpp"
#include "data/device/ipv4_pattern.hpp"
#include "data/text/utf8.hpp"
#include "support/fuzz_support.hpp"

#include <cstdint>
#include <limits>
#include <regex>

namespace {

constexpr std::size_t compared_length = 200;

void check_ipv4(const std::string& text) {
    static const std::regex ipv4(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
    FUZZ_CHECK(data::device::matches_ipv4_pattern(text) == std::regex_match(text, ipv4));
}

// The "brvmws" member: ^([^:]+):?(\d+)?$ gives host and port, the port read
// as a 32-bit signed number and kept modulo 65536; a number too large for
// that, or a text that is no UTF-8, leaves the section as it was.
void check_endpoint(const std::string& text) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& alloc = document.GetAllocator();
    document.AddMember(
        "brvmws",
        rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc), alloc);
    data::config::settings record;
    FUZZ_CHECK(!data::config::decode(document, record));

    // The codec reads texts up to their first NUL.
    const std::string visible = text.substr(0, text.find('\0'));
    static const std::regex endpoint(R"(^([^:]+):?(\d+)?$)");
    std::smatch match;
    std::optional<data::config::endpoint_t> expected;
    if (data::text::is_utf8(visible) && std::regex_match(visible, match, endpoint)) {
        const std::string digits = match[2].str();
        std::uint64_t value = 0;
        bool fits = true;
        for (const char c : digits) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                fits = false;
                break;
            }
        }
        if (fits) {
            expected = data::config::endpoint_t{
                match[1].str(), match[1].str(),
                match[2].matched ? static_cast<std::uint16_t>(value % 65536) : std::uint16_t{443}};
        }
    }
    FUZZ_CHECK(record.brvmws == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > compared_length) {
        return 0;
    }
    const std::string text = fuzz::text_of(data, size);
    check_ipv4(text);
    check_endpoint(text);
    return 0;
}
