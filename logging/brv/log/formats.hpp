#pragma once

// The line layouts of the log sinks. Internal to the logging library.

#include "brv/log/settings.hpp"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace brv::log {

// Names of the record attributes the layouts print.
namespace attribute {
inline constexpr char severity[] = "Severity";
inline constexpr char time_stamp[] = "TimeStamp";
inline constexpr char thread_id[] = "ThreadID";
inline constexpr char file[] = "File";
inline constexpr char function[] = "Function";
inline constexpr char trade_id[] = "TradeId";
inline constexpr char org_id[] = "OrgId";
inline constexpr char order_id[] = "OrderId";
inline constexpr char message[] = "Message";
} // namespace attribute

using formatter =
    std::function<void(const boost::log::record_view&, boost::log::formatting_ostream&)>;

// The formatter of a layout. A layout the library does not know is written
// as "none", the plainest one, rather than dropping the records.
const formatter& formatter_for(composition value);

// What the layouts print of one record, taken out of the record first so the
// byte formats do not depend on the logging core. The views point into the
// record, which outlives the formatting call.
struct line_t {
    std::optional<boost::posix_time::ptime> time_stamp;
    std::optional<severity::value_type> severity;
    std::string thread_id; // as Boost.Log prints it
    std::string_view file;
    std::string_view function;
    std::string_view trade_id;
    std::string_view org_id;
    std::string_view order_id;
    std::string_view message;
};

// `with_thread_id`: also print the thread id, which only the JSON layout shows.
line_t line_of(const boost::log::record_view& record, bool with_thread_id);

// Text layout with detail 0 ("none"), 1 ("brief") or 2 ("verbose").
void write_text_line(std::ostream& out, int detail, const line_t& line);

// JSON layout ("google_cloud"); `now` gives its time stamp members.
void write_json_line(std::ostream& out, const line_t& line,
                     std::chrono::system_clock::time_point now);

// Control bytes of text that goes into a text line, so that no text can end
// a line or start a forged one: LF, CR and TAB as "\n", "\r", "\t", every
// other byte below 0x20 and 0x7F as "\x" and two lower-case hex digits.
void write_text_escaped(std::ostream& out, std::string_view text);

// A JSON string value without its quotes.
void write_json_escaped(std::ostream& out, std::string_view text);

} // namespace brv::log
