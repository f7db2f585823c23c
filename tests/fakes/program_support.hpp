#pragma once

// What the stand-alone fake programs share: reading their command line, JSON
// tables and control lines, and writing one JSON line per closed connection.

#include "fakes/control_channel.hpp"
#include "fakes/fake_tcp_miner.hpp"

#include <boost/system/system_error.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fakes::program {

using json_writer = rapidjson::Writer<rapidjson::StringBuffer>;

inline std::optional<rapidjson::Document> parse_json(const std::string& text, std::string& error) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        error = std::string{"JSON: "} + rapidjson::GetParseError_En(document.GetParseError());
        return std::nullopt;
    }
    return document;
}

// The JSON array a table file holds; nothing with `error` set otherwise.
inline std::optional<rapidjson::Document> read_json_array(const std::string& path,
                                                          std::string& error) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    auto document = parse_json(text, error);
    if (document && !document->IsArray()) {
        document.reset();
        error = "the file must hold a JSON array";
    }
    if (!document) {
        error = path + ": " + error;
    }
    return document;
}

// Reads the string member `name` into `out` when it is there; false when it is
// there but no string.
inline bool read_string_member(const rapidjson::Value& object, const char* name, std::string& out) {
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) {
        return true;
    }
    if (!member->value.IsString()) {
        return false;
    }
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

// Reads the optional "mode" (a `reply_mode` name) and "delay_ms" members of a
// reply description; the reason when one of them is wrong.
inline std::optional<std::string> read_answer(const rapidjson::Value& object, reply_mode& mode,
                                              std::chrono::milliseconds& delay) {
    if (const auto member = object.FindMember("mode"); member != object.MemberEnd()) {
        const auto parsed = member->value.IsString()
                                ? reply_mode_from_string(member->value.GetString())
                                : std::nullopt;
        if (!parsed) {
            return std::string{"unknown \"mode\""};
        }
        mode = *parsed;
    }
    if (const auto member = object.FindMember("delay_ms"); member != object.MemberEnd()) {
        if (!member->value.IsUint()) {
            return std::string{"\"delay_ms\" must be a non-negative integer"};
        }
        delay = std::chrono::milliseconds{member->value.GetUint()};
    }
    return std::nullopt;
}

// Opens the record file for appending when a path is given; false, with the
// reason on standard error, when it cannot be opened.
inline bool open_record(const char* program, const std::string& path, std::ofstream& file) {
    if (path.empty()) {
        return true;
    }
    file.open(path, std::ios::binary | std::ios::app);
    if (!file) {
        std::cerr << program << ": cannot open " << path << '\n';
        return false;
    }
    return true;
}

// Reads a table file: a JSON array whose elements `parse` turns into a
// std::variant of a value (first) or the reason it is none (a std::string);
// `apply` takes each value. False, with the reason on standard error, when
// the file or an element is unusable; true at once when no path is given.
template <typename parse_t, typename apply_t>
bool load_table(const char* program, const std::string& path, parse_t parse, apply_t apply) {
    if (path.empty()) {
        return true;
    }
    std::string error;
    const auto document = read_json_array(path, error);
    if (!document) {
        std::cerr << program << ": " << error << '\n';
        return false;
    }
    for (const auto& element : document->GetArray()) {
        auto parsed = parse(element);
        if (const auto* reason = std::get_if<std::string>(&parsed)) {
            std::cerr << program << ": " << path << ": " << *reason << '\n';
            return false;
        }
        apply(std::move(std::get<0>(parsed)));
    }
    return true;
}

inline std::optional<unsigned> parse_unsigned(const std::string& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

inline std::optional<std::uint16_t> parse_port(const std::string& text) {
    const auto port = parse_unsigned(text);
    if (!port || *port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*port);
}

// One "--name value" option of a program: `read` takes the value; false when
// it is unusable.
struct option_t {
    std::string_view name;
    std::function<bool(const std::string&)> read;
};

inline option_t text_option(std::string_view name, std::string& out) {
    return {name, [&out](const std::string& value) {
                out = value;
                return true;
            }};
}

inline option_t port_option(std::string_view name, std::uint16_t& out) {
    return {name, [&out](const std::string& value) {
                const auto port = parse_port(value);
                if (port) {
                    out = *port;
                }
                return port.has_value();
            }};
}

// A whole number of the duration's units.
template <typename rep_t, typename period_t>
option_t duration_option(std::string_view name, std::chrono::duration<rep_t, period_t>& out) {
    return {name, [&out](const std::string& value) {
                const auto count = parse_unsigned(value);
                if (count) {
                    out = std::chrono::duration<rep_t, period_t>{*count};
                }
                return count.has_value();
            }};
}

// Reads the command line as "--name value" pairs of `options`, a later one
// winning; false on "--help", "-h", an unknown name, a name without a value
// or a value that is unusable.
inline bool read_options(int argc, char** argv, const std::vector<option_t>& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h" || i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        const auto option =
            std::find_if(options.begin(), options.end(),
                         [&name](const option_t& known) { return known.name == name; });
        if (option == options.end() || !option->read(value)) {
            return false;
        }
    }
    return true;
}

// A control line split at its first blank: the command and its argument.
inline std::pair<std::string, std::string> split_control_line(const std::string& line) {
    const auto blank = line.find(' ');
    return {line.substr(0, blank),
            blank == std::string::npos ? std::string{} : line.substr(blank + 1)};
}

// What a control command makes of its argument: the reason it is refused,
// or nothing when it is done.
using command_t = std::function<std::optional<std::string>(const std::string& argument)>;
using commands_t = std::map<std::string, command_t, std::less<>>;

// The answer to a control line: "ok", "error <reason>" or "error unknown
// command '<name>'"; nothing for "quit".
inline std::optional<std::string> answer_control_line(const commands_t& commands,
                                                      const std::string& line) {
    const auto [command, argument] = split_control_line(line);
    if (command == "quit") {
        return std::nullopt;
    }
    const auto found = commands.find(command);
    if (found == commands.end()) {
        return "error unknown command '" + command + "'";
    }
    if (auto reason = found->second(argument)) {
        return "error " + *reason;
    }
    return std::string{"ok"};
}

// A command that ignores its argument.
template <typename action_t> command_t plain_command(action_t action) {
    return [action](const std::string&) -> std::optional<std::string> {
        action();
        return std::nullopt;
    };
}

// A command that takes its whole argument as text and is never refused.
template <typename apply_t> command_t text_command(apply_t apply) {
    return [apply](const std::string& argument) -> std::optional<std::string> {
        apply(argument);
        return std::nullopt;
    };
}

// A command whose argument is a name that `from_string` knows; "unknown
// <what> '<argument>'" otherwise.
template <typename from_string_t, typename apply_t>
command_t name_command(std::string what, from_string_t from_string, apply_t apply) {
    return [what, from_string, apply](const std::string& argument) -> std::optional<std::string> {
        const auto value = from_string(argument);
        if (!value) {
            return "unknown " + what + " '" + argument + "'";
        }
        apply(*value);
        return std::nullopt;
    };
}

// A command whose argument is a whole number of milliseconds; "<name> must
// be a non-negative integer" otherwise.
template <typename apply_t> command_t milliseconds_command(std::string name, apply_t apply) {
    return [name, apply](const std::string& argument) -> std::optional<std::string> {
        const auto count = parse_unsigned(argument);
        if (!count) {
            return name + " must be a non-negative integer";
        }
        apply(std::chrono::milliseconds{*count});
        return std::nullopt;
    };
}

// A command whose argument is one JSON value, which `parse` turns into a
// std::variant of a value (first) or the reason it is none (a std::string);
// `apply` takes the value. The same pair reads a table file (`load_table`).
template <typename parse_t, typename apply_t> command_t json_command(parse_t parse, apply_t apply) {
    return [parse, apply](const std::string& argument) -> std::optional<std::string> {
        std::string error;
        const auto document = parse_json(argument, error);
        if (!document) {
            return error;
        }
        auto parsed = parse(*document);
        if (auto* reason = std::get_if<std::string>(&parsed)) {
            return std::move(*reason);
        }
        apply(std::move(std::get<0>(parsed)));
        return std::nullopt;
    };
}

inline void write_string(json_writer& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// The times of a connection's record: "accepted_ms", "closed_ms"
// (milliseconds since the epoch), "accepted_monotonic", "closed_monotonic"
// (seconds on CLOCK_MONOTONIC, what Python's time.monotonic() reads; 0 when
// not closed).
template <typename record_t> void write_times(json_writer& writer, const record_t& record) {
    const auto epoch_ms = [](std::chrono::system_clock::time_point time) {
        return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
    };
    const auto monotonic_s = [](std::chrono::steady_clock::time_point time) {
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    writer.Key("accepted_ms");
    writer.Double(epoch_ms(record.accepted_wall));
    writer.Key("closed_ms");
    writer.Double(epoch_ms(record.closed_wall));
    writer.Key("accepted_monotonic");
    writer.Double(monotonic_s(record.accepted));
    writer.Key("closed_monotonic");
    writer.Double(record.closed ? monotonic_s(*record.closed) : 0.0);
}

// The members of a TCP connection's record: its times, "request" and
// "received".
inline void write_tcp_record(json_writer& writer, const connection_record_t& record) {
    write_times(writer, record);
    writer.Key("request");
    write_string(writer, record.request);
    writer.Key("received");
    write_string(writer, record.received);
}

namespace detail {
template <typename hook_t> struct hook_argument;
template <typename record_t> struct hook_argument<std::function<void(const record_t&)>> {
    using type = record_t;
};
} // namespace detail

// What a fake hands its closed hook.
template <typename fake_t>
using closed_record_t = typename detail::hook_argument<typename fake_t::closed_hook_t>::type;

// The life of a fake program once its options are read: opens the record
// file, starts the fake with `make(hook)` (the hook appends one line to the
// file for each closed connection, the JSON object whose members
// `write_record` writes, on the fake's one thread, so the file sees one
// writer), calls `prepare` (settings, the table file; false ends the
// program), prints the port and answers control lines with `commands(fake)`
// until "quit" or a signal, then stops the fake. Returns the exit code.
template <typename fake_t>
int run(const char* program, const std::string& address, std::uint16_t port,
        const std::string& record_path,
        const std::function<std::unique_ptr<fake_t>(typename fake_t::closed_hook_t)>& make,
        void (*write_record)(json_writer&, const closed_record_t<fake_t>&),
        const std::function<bool(fake_t&)>& prepare,
        const std::function<commands_t(fake_t&)>& commands) {
    std::ofstream record_file;
    if (!open_record(program, record_path, record_file)) {
        return 1;
    }
    std::unique_ptr<fake_t> fake;
    try {
        fake = make([&record_file, write_record](const closed_record_t<fake_t>& record) {
            if (!record_file.is_open()) {
                return;
            }
            rapidjson::StringBuffer out;
            json_writer writer{out};
            writer.StartObject();
            write_record(writer, record);
            writer.EndObject();
            record_file << std::string{out.GetString(), out.GetSize()} + '\n' << std::flush;
        });
    } catch (const boost::system::system_error& error) {
        std::cerr << program << ": cannot listen on " << address << ':' << port << ": "
                  << error.code().message() << '\n';
        return 1;
    } catch (const std::runtime_error& error) {
        std::cerr << program << ": " << error.what() << '\n';
        return 1;
    }
    if (!prepare(*fake)) {
        return 1;
    }
    const auto known = commands(*fake);
    serve_control_lines(fake->port(), [&known](const std::string& line) {
        return answer_control_line(known, line);
    });
    fake->stop();
    std::cout << "ok" << std::endl;
    return 0;
}

} // namespace fakes::program
