#pragma once

#include "brv/log/settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace brv::log {

class workers;

// The one process-wide logger: a console sink on standard error and an
// optional file sink, each with its own lowest severity and line layout.
// Callers test `is_muted` before they build a message (see BRV_LOG below).
class logger {
public:
    // The first call decides the layout of the first console sink; later
    // calls return the same logger and ignore their argument.
    static logger& instance(int composition = composition_verbose);

    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    bool is_muted(severity::value_type severity) const noexcept {
        return severity >= muted.size() || muted[severity].load(std::memory_order_relaxed);
    }

    // Writes one record on the calling thread. Never throws: a failing sink is
    // reported once on standard error and the record is dropped.
    void write(severity::value_type severity, std::string_view message, std::string_view function,
               std::string_view file) noexcept;

    // Sink changes run one after another on the logger's own thread; `done`
    // is called there once the change has been made or has failed.
    void set_console_sink(const console_sink_settings& settings, std::function<void()> done);
    void set_file_sink(const file_sink_settings& settings, std::function<void()> done);

    // Per severity: true once a sink change has left that severity out (a
    // sink removed, or set to a higher lowest severity). Flags only ever go
    // from false to true.
    std::array<std::atomic<bool>, 4> muted{};

private:
    explicit logger(int composition);
    ~logger();

    // Mutes every severity the changed sink no longer takes. Flags are never
    // cleared: callers may already have stopped building messages.
    void update_muted(bool enabled, severity::value_type lowest) noexcept;

    struct state;
    std::unique_ptr<state> state_;
};

// Text that comes from outside the program (miner replies, server messages,
// web input). Streamed into a log message it is cut at `limit` bytes and a
// cut text ends with "..."; the text layouts escape its control bytes like
// those of every message.
struct outside_text {
    std::string_view text;
    std::size_t limit;
};

inline constexpr std::size_t outside_text_limit = 1024;

inline outside_text outside(std::string_view text, std::size_t limit = outside_text_limit) {
    return {text, limit};
}

std::ostream& operator<<(std::ostream& out, const outside_text& text);

} // namespace brv::log

#define BRV_LOG_STRINGIZE_DETAIL(x) #x
#define BRV_LOG_STRINGIZE(x) BRV_LOG_STRINGIZE_DETAIL(x)
#define BRV_LOG_SOURCE __FILE__ ":" BRV_LOG_STRINGIZE(__LINE__)

// The call shape of every log line: test the muted flag, build the text, pass
// the function's full signature and the source path with its line.
#define BRV_LOG(severity_value, stream_expression)                                                 \
    do {                                                                                           \
        auto& brv_log_logger_ = ::brv::log::logger::instance();                                    \
        if (!brv_log_logger_.is_muted(severity_value)) {                                           \
            std::ostringstream brv_log_stream_;                                                    \
            brv_log_stream_ << stream_expression;                                                  \
            brv_log_logger_.write(severity_value, brv_log_stream_.str(), __PRETTY_FUNCTION__,      \
                                  BRV_LOG_SOURCE);                                                 \
        }                                                                                          \
    } while (false)

#define BRV_LOG_DEBUG(stream_expression) BRV_LOG(::brv::log::severity::debug, stream_expression)
#define BRV_LOG_INFO(stream_expression) BRV_LOG(::brv::log::severity::info, stream_expression)
#define BRV_LOG_ERROR(stream_expression) BRV_LOG(::brv::log::severity::error, stream_expression)
#define BRV_LOG_FATAL(stream_expression) BRV_LOG(::brv::log::severity::fatal, stream_expression)
