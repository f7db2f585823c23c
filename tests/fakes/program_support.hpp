#pragma once

// What the stand-alone fake programs share: reading their JSON options and
// control lines, and writing one JSON line per closed connection.

#include "fakes/control_channel.hpp"
#include "fakes/fake_tcp_miner.hpp"

#include <boost/system/system_error.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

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
// the file or an element is unusable.
template <typename parse_t, typename apply_t>
bool load_table(const char* program, const std::string& path, parse_t parse, apply_t apply) {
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

// A control line split at its first blank: the command and its argument.
inline std::pair<std::string, std::string> split_control_line(const std::string& line) {
    const auto blank = line.find(' ');
    return {line.substr(0, blank),
            blank == std::string::npos ? std::string{} : line.substr(blank + 1)};
}

inline void write_string(json_writer& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// "accepted_ms", "closed_ms" (milliseconds since the epoch),
// "accepted_monotonic", "closed_monotonic" (seconds on CLOCK_MONOTONIC, what
// Python's time.monotonic() reads; 0 when not closed).
inline void write_times(json_writer& writer, std::chrono::steady_clock::time_point accepted,
                        std::chrono::system_clock::time_point accepted_wall,
                        std::optional<std::chrono::steady_clock::time_point> closed,
                        std::chrono::system_clock::time_point closed_wall) {
    const auto epoch_ms = [](std::chrono::system_clock::time_point time) {
        return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
    };
    const auto monotonic_s = [](std::chrono::steady_clock::time_point time) {
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    writer.Key("accepted_ms");
    writer.Double(epoch_ms(accepted_wall));
    writer.Key("closed_ms");
    writer.Double(epoch_ms(closed_wall));
    writer.Key("accepted_monotonic");
    writer.Double(monotonic_s(accepted));
    writer.Key("closed_monotonic");
    writer.Double(closed ? monotonic_s(*closed) : 0.0);
}

// The members of a TCP connection's record: its times, "request" and
// "received".
inline void write_tcp_record(json_writer& writer, const connection_record_t& record) {
    write_times(writer, record.accepted, record.accepted_wall, record.closed, record.closed_wall);
    writer.Key("request");
    write_string(writer, record.request);
    writer.Key("received");
    write_string(writer, record.received);
}

// The life of a fake program once its options are read: opens the record
// file, starts the fake with `make(hook)` (the hook appends `record_line` of
// each closed connection to the file, on the fake's one thread, so the file
// sees one writer), calls `prepare` (settings, the table file; false ends the
// program), prints the port and serves control lines until "quit" or a
// signal, then stops the fake. Returns the exit code.
template <typename fake_t, typename record_t>
int run(const char* program, const std::string& address, std::uint16_t port,
        const std::string& record_path,
        const std::function<std::unique_ptr<fake_t>(std::function<void(const record_t&)>)>& make,
        std::string (*record_line)(const record_t&), const std::function<bool(fake_t&)>& prepare,
        const std::function<std::optional<std::string>(const std::string&, fake_t&)>& control) {
    std::ofstream record_file;
    if (!open_record(program, record_path, record_file)) {
        return 1;
    }
    std::unique_ptr<fake_t> fake;
    try {
        fake = make([&record_file, record_line](const record_t& record) {
            if (record_file.is_open()) {
                record_file << record_line(record) << std::flush;
            }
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
    serve_control_lines(fake->port(),
                        [&](const std::string& line) { return control(line, *fake); });
    fake->stop();
    std::cout << "ok" << std::endl;
    return 0;
}

} // namespace fakes::program
