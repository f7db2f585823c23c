// fake_tcp_miner: the fake miner's JSON-over-TCP port as a program of its own,
// for black-box tests driven from Python.
//
//   fake_tcp_miner [--address A] [--port P] [--replies FILE] [--record FILE]
//
// Prints the bound port and a line end on standard output, then reads control
// lines on standard input, each answered by "ok" or "error <text>":
//   set <entry>     add or replace a reply entry (one JSON object, one line)
//   erase <entry>   drop the entry of the object's "request"
//   clear           drop every entry
//   quit            stop and exit
// An entry is {"request": text, "reply": text, "mode": name, "delay_ms": n,
// "then": [entries]}; only "request" is required, "mode" defaults to
// "reply_then_close". The reply file holds a JSON array of entries. The record
// file gets one JSON object a line for each closed connection:
// {"accepted_ms", "closed_ms" (milliseconds since the epoch), "accepted_monotonic",
// "closed_monotonic" (seconds on CLOCK_MONOTONIC, Python's time.monotonic()),
// "request", "received"}. SIGTERM and SIGINT stop it cleanly (exit 0).

#include "fakes/control_channel.hpp"
#include "fakes/fake_tcp_miner.hpp"

#include <boost/system/system_error.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>


#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

namespace {

using fakes::entry_t;

// An entry, or the reason it is not one.
using parsed_t = std::variant<entry_t, std::string>;

parsed_t parse_entry(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        return std::string{"entry is not an object"};
    }
    entry_t entry;
    const auto request = value.FindMember("request");
    if (request == value.MemberEnd() || !request->value.IsString()) {
        return std::string{"\"request\" must be a string"};
    }
    entry.request.assign(request->value.GetString(), request->value.GetStringLength());
    if (const auto reply = value.FindMember("reply"); reply != value.MemberEnd()) {
        if (!reply->value.IsString()) {
            return std::string{"\"reply\" must be a string"};
        }
        entry.reply.assign(reply->value.GetString(), reply->value.GetStringLength());
    }
    if (const auto mode = value.FindMember("mode"); mode != value.MemberEnd()) {
        const auto parsed = mode->value.IsString()
                                ? fakes::reply_mode_from_string(mode->value.GetString())
                                : std::nullopt;
        if (!parsed) {
            return std::string{"unknown \"mode\""};
        }
        entry.mode = *parsed;
    }
    if (const auto delay = value.FindMember("delay_ms"); delay != value.MemberEnd()) {
        if (!delay->value.IsUint()) {
            return std::string{"\"delay_ms\" must be a non-negative integer"};
        }
        entry.delay = std::chrono::milliseconds{delay->value.GetUint()};
    }
    if (const auto then = value.FindMember("then"); then != value.MemberEnd()) {
        if (!then->value.IsArray()) {
            return std::string{"\"then\" must be an array"};
        }
        for (const auto& element : then->value.GetArray()) {
            auto change = parse_entry(element);
            if (auto* error = std::get_if<std::string>(&change)) {
                return "in \"then\": " + *error;
            }
            entry.then.push_back(std::move(std::get<entry_t>(change)));
        }
    }
    return entry;
}

std::optional<rapidjson::Document> parse_json(const std::string& text, std::string& error) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        error = std::string{"JSON: "} + rapidjson::GetParseError_En(document.GetParseError());
        return std::nullopt;
    }
    return document;
}

double epoch_ms(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

double monotonic_s(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::string record_line(const fakes::connection_record_t& record) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer{out};
    writer.StartObject();
    writer.Key("accepted_ms");
    writer.Double(epoch_ms(record.accepted_wall));
    writer.Key("closed_ms");
    writer.Double(epoch_ms(record.closed_wall));
    writer.Key("accepted_monotonic");
    writer.Double(monotonic_s(record.accepted));
    writer.Key("closed_monotonic");
    writer.Double(record.closed ? monotonic_s(*record.closed) : 0.0);
    writer.Key("request");
    writer.String(record.request.data(), static_cast<rapidjson::SizeType>(record.request.size()));
    writer.Key("received");
    writer.String(record.received.data(), static_cast<rapidjson::SizeType>(record.received.size()));
    writer.EndObject();
    return std::string{out.GetString(), out.GetSize()} + '\n';
}

struct options_t {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string replies;
    std::string record;
};

constexpr const char* usage =
    "usage: fake_tcp_miner [--address A] [--port P] [--replies FILE] [--record FILE]\n";

std::optional<options_t> parse_options(int argc, char** argv) {
    options_t options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h" || i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--address") {
            options.address = value;
        } else if (name == "--port") {
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc{} || end != value.data() + value.size() || port > 65535) {
                return std::nullopt;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (name == "--replies") {
            options.replies = value;
        } else if (name == "--record") {
            options.record = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

bool load_replies(const std::string& path, fakes::fake_tcp_miner& miner) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        std::cerr << "fake_tcp_miner: cannot read " << path << '\n';
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    std::string error;
    const auto document = parse_json(text, error);
    if (document && !document->IsArray()) {
        error = "the reply file must hold a JSON array";
    }
    if (!error.empty()) {
        std::cerr << "fake_tcp_miner: " << path << ": " << error << '\n';
        return false;
    }
    for (const auto& element : document->GetArray()) {
        auto entry = parse_entry(element);
        if (auto* reason = std::get_if<std::string>(&entry)) {
            std::cerr << "fake_tcp_miner: " << path << ": " << *reason << '\n';
            return false;
        }
        miner.set(std::move(std::get<entry_t>(entry)));
    }
    return true;
}

// One control line; returns the answer line, or nothing for "quit".
std::optional<std::string> control(const std::string& line, fakes::fake_tcp_miner& miner) {
    const auto blank = line.find(' ');
    const auto command = line.substr(0, blank);
    const auto argument = blank == std::string::npos ? std::string{} : line.substr(blank + 1);
    if (command == "quit") {
        return std::nullopt;
    }
    if (command == "clear") {
        miner.clear();
        return std::string{"ok"};
    }
    if (command != "set" && command != "erase") {
        return "error unknown command '" + command + "'";
    }
    std::string error;
    const auto document = parse_json(argument, error);
    if (!document) {
        return "error " + error;
    }
    auto entry = parse_entry(*document);
    if (auto* reason = std::get_if<std::string>(&entry)) {
        return "error " + *reason;
    }
    if (command == "set") {
        miner.set(std::move(std::get<entry_t>(entry)));
    } else {
        miner.erase(std::get<entry_t>(entry).request);
    }
    return std::string{"ok"};
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }

    std::ofstream record_file;
    if (!options->record.empty()) {
        record_file.open(options->record, std::ios::binary | std::ios::app);
        if (!record_file) {
            std::cerr << "fake_tcp_miner: cannot open " << options->record << '\n';
            return 1;
        }
    }

    std::optional<fakes::fake_tcp_miner> miner;
    try {
        // The hook runs on the fake's one thread: the file sees one writer.
        miner.emplace(options->address, options->port,
                      [&record_file](const fakes::connection_record_t& record) {
                          if (record_file.is_open()) {
                              record_file << record_line(record) << std::flush;
                          }
                      });
    } catch (const boost::system::system_error& error) {
        std::cerr << "fake_tcp_miner: cannot listen on " << options->address << ':' << options->port
                  << ": " << error.code().message() << '\n';
        return 1;
    }
    if (!options->replies.empty() && !load_replies(options->replies, *miner)) {
        return 1;
    }

    fakes::serve_control_lines(miner->port(),
                               [&](const std::string& line) { return control(line, *miner); });

    miner->stop();
    std::cout << "ok" << std::endl;
    return 0;
}
