/*
 * Turns one Boost.Log record into one output line, in either a bracketed text layout or a
 * single-object JSON layout. line_of first copies the record's time stamp, severity, optional
 * thread id and string attributes into a line_t. write_text_line or write_json_line then prints
 * that line_t, passing every text through write_text_escaped or write_json_escaped. formatter_for
 * gives each sink a formatter that chains these two steps. The line_t views point into the record,
 * so printing must finish inside the same formatter call.
 */
#include "brv/log/formats.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>

namespace brv::log {
namespace {

// Shared by both escapers to print a byte as two lower-case hex digits, high nibble first.
constexpr std::array<char, 16> hex_digits{'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// A missing severity, or a value outside the four known ones, prints as "default".
std::string_view severity_text_name(const std::optional<severity::value_type>& value) {
    if (!value) {
        return "default";
    }
    switch (*value) {
    case severity::debug:
        return "debug";
    case severity::info:
        return "info";
    case severity::error:
        return "error";
    case severity::fatal:
        return "fatal";
    default:
        return "default";
    }
}

// Same mapping as the text names but upper case, except that fatal becomes "EMERGENCY".
std::string_view severity_json_name(const std::optional<severity::value_type>& value) {
    if (!value) {
        return "DEFAULT";
    }
    switch (*value) {
    case severity::debug:
        return "DEBUG";
    case severity::info:
        return "INFO";
    case severity::error:
        return "ERROR";
    case severity::fatal:
        return "EMERGENCY";
    default:
        return "DEFAULT";
    }
}

// "%Y-%m-%d %H:%M:%S.%f" with six fraction digits.
void write_time_stamp(std::ostream& out, const std::optional<boost::posix_time::ptime>& time) {
    // A missing or special (not-a-date-time, infinite) stamp writes nothing, so the text line
    // starts with "[]".
    if (!time || time->is_special()) {
        return;
    }
    const auto date = time->date();
    const auto day_time = time->time_of_day();
    // Converts the fraction from the clock's ticks to microseconds: with nanosecond ticks,
    // 123456789 * 1000000 / 1000000000 gives 123456.
    const auto micros = day_time.fractional_seconds() * 1'000'000 /
                        boost::posix_time::time_duration::ticks_per_second();
    std::array<char, 48> text{};
    const int size = std::snprintf(
        text.data(), text.size(), "%04d-%02d-%02d %02d:%02d:%02d.%06lld",
        static_cast<int>(date.year()), static_cast<int>(date.month()), static_cast<int>(date.day()),
        static_cast<int>(day_time.hours()), static_cast<int>(day_time.minutes()),
        static_cast<int>(day_time.seconds()), static_cast<long long>(micros));
    // snprintf returns the length it wanted to write, so clamping to size - 1 keeps a cut result
    // inside the bytes actually written; a negative return writes nothing.
    if (size > 0) {
        out.write(text.data(), std::min<std::streamsize>(size, text.size() - 1));
    }
}

// Each field is bracketed and followed by a space, for example "[src/a.cpp:12] ".
void write_text_field(std::ostream& out, std::string_view value) {
    out << '[';
    write_text_escaped(out, value);
    out << "] ";
}

void write_json_member(std::ostream& out, std::string_view name, std::string_view value) {
    // An empty value leaves the member out, so a missing attribute and an empty one give the same
    // JSON.
    if (value.empty()) {
        return;
    }
    out << ",\"" << name << "\" : \"";
    write_json_escaped(out, value);
    out << '"';
}

std::string_view text_of(const boost::log::record_view& record, const char* name) {
    // Only text attributes are printed; a value of another type counts as missing.
    if (auto value = boost::log::extract<std::string>(name, record)) {
        return value.get();
    }
    return {};
}

// detail 0 prints time and severity, 1 adds the file, and 2 adds the function and the non-empty
// ids.
formatter text_formatter(int detail) {
    return [detail](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
        write_text_line(out.stream(), detail, line_of(record, false));
    };
}

formatter json_formatter() {
    return [](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
        // The JSON time comes from the clock at formatting time, not from the record's TimeStamp
        // attribute; only this layout asks for the thread id.
        write_json_line(out.stream(), line_of(record, true), std::chrono::system_clock::now());
    };
}

} // namespace

const formatter& formatter_for(composition value) {
    // Built once on first call, with thread-safe static initialisation; the returned references
    // stay valid for the rest of the program.
    static const std::map<composition, formatter> formatters{
        {composition_none, text_formatter(0)},
        {composition_brief, text_formatter(1)},
        {composition_verbose, text_formatter(2)},
        {composition_google_cloud, json_formatter()},
    };
    const auto found = formatters.find(value);
    // An unknown composition falls back to the "none" text formatter instead of dropping records.
    return found != formatters.end() ? found->second : formatters.at(composition_none);
}

line_t line_of(const boost::log::record_view& record, bool with_thread_id) {
    line_t line;
    // An attribute that is missing or has another type leaves its field as nullopt or empty.
    if (auto value = boost::log::extract<boost::posix_time::ptime>(attribute::time_stamp, record)) {
        line.time_stamp = value.get();
    }
    if (auto value = boost::log::extract<severity::value_type>(attribute::severity, record)) {
        line.severity = value.get();
    }
    if (with_thread_id) {
        if (auto value = boost::log::extract<boost::log::attributes::current_thread_id::value_type>(
                attribute::thread_id, record)) {
            std::ostringstream text;
            text << value.get();
            // The thread id is not text, so it is printed through its stream operator into an
            // owned string.
            line.thread_id = std::move(text).str();
        }
    }
    line.file = text_of(record, attribute::file);
    line.function = text_of(record, attribute::function);
    line.trade_id = text_of(record, attribute::trade_id);
    line.org_id = text_of(record, attribute::org_id);
    line.order_id = text_of(record, attribute::order_id);
    line.message = text_of(record, attribute::message);
    return line;
}

void write_text_line(std::ostream& out, int detail, const line_t& line) {
    out << '[';
    write_time_stamp(out, line.time_stamp);
    out << "] [" << severity_text_name(line.severity) << "] ";
    if (detail >= 1) {
        write_text_field(out, line.file);
    }
    if (detail >= 2) {
        write_text_field(out, line.function);
        // The ids come in a fixed order (trade, org, order), and empty ones are skipped, so they
        // leave no "[] ".
        for (const auto value : {line.trade_id, line.org_id, line.order_id}) {
            if (!value.empty()) {
                write_text_field(out, value);
            }
        }
    }
    write_text_escaped(out, line.message);
}

void write_json_line(std::ostream& out, const line_t& line,
                     std::chrono::system_clock::time_point now) {
    using hundred_nanoseconds = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto ticks =
        std::chrono::duration_cast<hundred_nanoseconds>(now.time_since_epoch()).count();
    // 100 ns ticks split into seconds and nanoseconds: 17000000012345678 ticks give 1700000001
    // seconds and 2345678 * 100 = 234567800 nanoseconds.
    out << "{\"timestampSeconds\":" << ticks / 10'000'000
        << ",\"timestampNanos\":" << (ticks % 10'000'000) * 100 << ",\"severity\":\""
        << severity_json_name(line.severity) << "\",\"thread\":\"";
    write_json_escaped(out, line.thread_id);
    // The logger and context members are constant for every line.
    out << "\",\"logger\":\"brv_log\",\"context\":\"default\"";
    write_json_member(out, "file", line.file);
    write_json_member(out, "tradeId", line.trade_id);
    write_json_member(out, "orgId", line.org_id);
    write_json_member(out, "function", line.function);
    write_json_member(out, "orderId", line.order_id);
    write_json_member(out, "message", line.message);
    out << '}';
}

void write_text_escaped(std::ostream& out, std::string_view text) {
    // Unescaped runs are written with one write call each instead of byte by byte.
    std::size_t run = 0; // start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and above pass through, so UTF-8 sequences stay whole; ESC (0x1b), for
        // example, becomes "\x1b".
        if (byte >= 0x20 && byte != 0x7f) {
            continue;
        }
        out.write(text.data() + run, static_cast<std::streamsize>(i - run));
        // The next run starts after the escaped byte, which has already been written in its
        // escaped form.
        run = i + 1;
        switch (byte) {
        case '\n':
            out << "\\n";
            break;
        case '\r':
            out << "\\r";
            break;
        case '\t':
            out << "\\t";
            break;
        default:
            out << "\\x" << hex_digits[byte >> 4] << hex_digits[byte & 0x0f];
            break;
        }
    }
    // Writes the tail after the last escaped byte, or the whole text if nothing was escaped.
    out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
}

void write_json_escaped(std::ostream& out, std::string_view text) {
    std::size_t run = 0; // start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Unlike the text escaper, 0x7f passes through here, while the quote and the backslash are
        // escaped.
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.write(text.data() + run, static_cast<std::streamsize>(i - run));
        run = i + 1;
        switch (byte) {
        case '\b':
            out << "\\b";
            break;
        case '\t':
            out << "\\t";
            break;
        case '\n':
            out << "\\n";
            break;
        case '\f':
            out << "\\f";
            break;
        case '\r':
            out << "\\r";
            break;
        case '"':
            out << "\\\"";
            break;
        case '\\':
            out << "\\\\";
            break;
        default:
            out << "\\u00" << hex_digits[byte >> 4] << hex_digits[byte & 0x0f];
            break;
        }
    }
    out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
}

} // namespace brv::log
