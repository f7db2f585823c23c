#include "brv/log/logger.hpp"

#include "brv/log/formats.hpp"
#include "brv/log/workers.hpp"

#include <boost/asio/post.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace brv::log {
namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

using console_sink_t = sinks::synchronous_sink<sinks::text_ostream_backend>;
using file_sink_t = sinks::synchronous_sink<sinks::text_file_backend>;

// Reports a logging failure on standard error, the one place left to tell
// the operator. Never throws and never goes through the logger itself.
void report_failure(std::string_view what) noexcept {
    std::fprintf(stderr, "oremind: log sink error: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::fflush(stderr);
}

// The text of the exception being handled; call only inside a handler,
// which keeps the exception and so the text alive.
const char* current_error() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A sink that fails (an unwritable log file) reports it once on standard
// error and drops its records; the other sink still gets them, and the
// caller of `write` never sees the error.
struct report_once {
    std::shared_ptr<std::atomic<bool>> reported = std::make_shared<std::atomic<bool>>(false);

    void operator()() const noexcept {
        if (!reported->exchange(true)) {
            report_failure(current_error());
        }
    }
};

// Accepts records whose severity is present and not below `lowest`.
auto severity_filter(severity::value_type lowest) {
    return [lowest](const logging::attribute_value_set& values) {
        const auto value = logging::extract<severity::value_type>(attribute::severity, values);
        return value && value.get() >= lowest;
    };
}

boost::shared_ptr<console_sink_t> make_console_sink(const console_sink_settings& settings) {
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    // std::clog lives as long as the program; the backend must not delete it.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(settings.auto_flush);
    auto sink = boost::make_shared<console_sink_t>(std::move(backend));
    sink->set_filter(severity_filter(settings.severity));
    sink->set_formatter(formatter_for(settings.composition));
    sink->set_exception_handler(report_once{});
    return sink;
}

// Boost.Log reads the last part of the file name as a pattern ("%N" a
// counter, "%Y" the year, ...); the operator gives a plain path. Each '%' of
// that part is doubled, and since Boost.Log undoes the doubling only in a
// pattern with a time placeholder, the time zone one is added: a local time
// stamp has no zone, so it writes nothing. The folders are taken literally.
std::string file_name_pattern(const std::string& file_name) {
    const std::filesystem::path path(file_name);
    const std::string name = path.filename().string();
    if (name.find('%') == std::string::npos) {
        return file_name;
    }
    std::string pattern;
    pattern.reserve(name.size() * 2 + 2);
    for (const char c : name) {
        pattern += c;
        if (c == '%') {
            pattern += '%';
        }
    }
    pattern += "%Z";
    return (path.parent_path() / pattern).string();
}

boost::shared_ptr<file_sink_t> make_file_sink(const file_sink_settings& settings) {
    auto backend = boost::make_shared<sinks::text_file_backend>(
        logging::keywords::file_name = file_name_pattern(settings.file_name),
        logging::keywords::open_mode = std::ios_base::out | std::ios_base::app,
        logging::keywords::auto_flush = settings.auto_flush);
    if (settings.collect != 0) {
        backend->set_rotation_size(std::uintmax_t{settings.rotation_size_mb} * 1'048'576U);
        backend->set_file_collector(sinks::file::make_collector(
            logging::keywords::target = settings.target,
            logging::keywords::max_files = std::uintmax_t{settings.max_files}));
        backend->scan_for_files(sinks::file::scan_matching, true);
    }
    auto sink = boost::make_shared<file_sink_t>(std::move(backend));
    sink->set_filter(severity_filter(settings.severity));
    sink->set_formatter(formatter_for(settings.composition));
    sink->set_exception_handler(report_once{});
    return sink;
}

bool same_but_severity(const file_sink_settings& a, const file_sink_settings& b) {
    auto a_copy = a;
    a_copy.severity = b.severity;
    return a_copy == b;
}

bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Removes the thread-scoped attribute it added when the call ends.
class scoped_thread_attribute {
public:
    scoped_thread_attribute(const logging::core_ptr& core, const char* name, std::string_view value)
        : core_(core) {
        auto [where, added] = core_->add_thread_attribute(
            name, logging::attributes::constant<std::string>(std::string(value)));
        if (added) {
            where_ = where;
            added_ = true;
        }
    }
    ~scoped_thread_attribute() {
        if (added_) {
            core_->remove_thread_attribute(where_);
        }
    }

    scoped_thread_attribute(const scoped_thread_attribute&) = delete;
    scoped_thread_attribute& operator=(const scoped_thread_attribute&) = delete;

private:
    const logging::core_ptr& core_;
    logging::attribute_set::iterator where_;
    bool added_ = false;
};

} // namespace

struct logger::state {
    explicit state(int composition)
        : composition(composition)
        , strand(workers.io_context()) {
        source.add_attribute(attribute::thread_id, logging::attributes::current_thread_id());
        source.add_attribute(attribute::time_stamp, logging::attributes::local_clock());
        console.enabled = true;
        console.composition = composition;
        console.severity = severity::debug;
        console.auto_flush = true;
        console_sink = make_console_sink(console);
        core->add_sink(console_sink);
        enable_core();
    }

    ~state() {
        // The sink changes stop first, so nothing touches the sinks as they go.
        workers.stop();
        remove_console_sink();
        remove_file_sink();
    }

    state(const state&) = delete;
    state& operator=(const state&) = delete;

    void enable_core() const { core->set_logging_enabled(console.enabled || file.enabled); }

    void remove_console_sink() {
        if (console_sink) {
            core->remove_sink(console_sink);
            console_sink.reset();
        }
    }

    void remove_file_sink() {
        if (file_sink) {
            core->remove_sink(file_sink);
            file_sink.reset();
        }
    }

    void change_console_sink(const console_sink_settings& settings) {
        if (settings == console) {
            return;
        }
        if (console_sink && settings.enabled == console.enabled &&
            settings.composition == console.composition &&
            settings.auto_flush == console.auto_flush) {
            // Only the severity differs: the sink stays, so no record is lost
            // or written twice.
            console.severity = settings.severity;
            console_sink->set_filter(severity_filter(settings.severity));
            return;
        }
        if (settings.enabled) {
            // The new sink is made before the old one goes: a failure leaves
            // the old sink and settings in place.
            auto sink = make_console_sink(settings);
            remove_console_sink();
            core->add_sink(sink);
            console_sink = std::move(sink);
            console = settings;
        } else {
            remove_console_sink();
            console = {};
        }
        enable_core();
    }

    void change_file_sink(const file_sink_settings& settings) {
        if (settings == file) {
            return;
        }
        if (file_sink && same_but_severity(settings, file) && file_exists(file.file_name)) {
            file.severity = settings.severity;
            file_sink->set_filter(severity_filter(settings.severity));
            return;
        }
        if (settings.enabled) {
            auto sink = make_file_sink(settings);
            remove_file_sink();
            core->add_sink(sink);
            file_sink = std::move(sink);
            file = settings;
        } else {
            remove_file_sink();
            file = {};
        }
        enable_core();
    }

    // Held so the core outlives the logger at program end.
    logging::core_ptr core = logging::core::get();
    brv::log::workers workers{1};
    int composition;
    logging::sources::severity_logger_mt<severity::value_type> source;
    console_sink_settings console;
    file_sink_settings file;
    boost::shared_ptr<console_sink_t> console_sink;
    boost::shared_ptr<file_sink_t> file_sink;
    boost::asio::io_context::strand strand;
    // A failure of `write` outside the sinks, reported once.
    std::atomic<bool> write_failure_reported{false};
};

logger& logger::instance(int composition) {
    static logger the_logger(composition);
    return the_logger;
}

logger::logger(int composition)
    : state_(std::make_unique<state>(composition)) {}

logger::~logger() = default;

void logger::write(severity::value_type severity, std::string_view message,
                   std::string_view function, std::string_view file) noexcept {
    try {
        const auto& core = state_->core;
        if (!core->get_logging_enabled()) {
            return;
        }
        const scoped_thread_attribute function_attribute(core, attribute::function, function);
        const scoped_thread_attribute file_attribute(core, attribute::file, file);
        auto record = state_->source.open_record(logging::keywords::severity = severity);
        if (record) {
            logging::record_ostream stream(record);
            stream << message;
            stream.flush();
            state_->source.push_record(std::move(record));
        }
    } catch (...) {
        if (!state_->write_failure_reported.exchange(true)) {
            report_failure(current_error());
        }
    }
}

void logger::update_muted(bool enabled, severity::value_type lowest) noexcept {
    for (std::size_t s = 0; s < muted.size(); ++s) {
        if (!enabled || s < lowest) {
            muted[s].store(true, std::memory_order_relaxed);
        }
    }
}

// A failed change is reported and leaves the sink as it was; `done` is called
// either way, since the service waits for it to finish starting.
void logger::set_console_sink(const console_sink_settings& settings, std::function<void()> done) {
    boost::asio::post(state_->strand, [this, settings, done = std::move(done)] {
        update_muted(settings.enabled, settings.severity);
        try {
            state_->change_console_sink(settings);
        } catch (...) {
            report_failure(current_error());
        }
        if (done) {
            done();
        }
    });
}

void logger::set_file_sink(const file_sink_settings& settings, std::function<void()> done) {
    boost::asio::post(state_->strand, [this, settings, done = std::move(done)] {
        update_muted(settings.enabled, settings.severity);
        try {
            state_->change_file_sink(settings);
        } catch (...) {
            report_failure(current_error());
        }
        if (done) {
            done();
        }
    });
}

std::ostream& operator<<(std::ostream& out, const outside_text& text) {
    if (text.text.size() <= text.limit) {
        return out << text.text;
    }
    return out << text.text.substr(0, text.limit) << "...";
}

} // namespace brv::log
