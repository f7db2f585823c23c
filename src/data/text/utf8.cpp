/*
 * Checks a byte string for well-formed UTF-8 in one pass. Each lead byte sets the sequence length
 * and the smallest code point that length may encode, the continuation bits are gathered, and the
 * decoded value is range-checked.
 */
#include "data/text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace data::text {

bool is_utf8(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t low = 0; // the smallest code point of that length
        std::uint32_t code = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            low = 0x80;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            low = 0x800;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            low = 0x10000;
            code = lead & 0x07;
        } else {
            return false;
        }
        // This cannot underflow, since the loop keeps at below the size. A sequence cut off by the
        // end of the text fails here.
        if (text.size() - at < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<std::uint8_t>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms fail here: for example, C0 80 decodes to 0, which is below 0x80.
        if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}

} // namespace data::text
