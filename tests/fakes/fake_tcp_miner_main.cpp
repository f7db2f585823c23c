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

#include "fakes/fake_tcp_miner.hpp"
#include "fakes/program_support.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <iostream>
#include <memory>
#include <optional>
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
    if (!fakes::program::read_string_member(value, "reply", entry.reply)) {
        return std::string{"\"reply\" must be a string"};
    }
    if (auto reason = fakes::program::read_answer(value, entry.mode, entry.delay)) {
        return std::move(*reason);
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

std::string record_line(const fakes::connection_record_t& record) {
    rapidjson::StringBuffer out;
    fakes::program::json_writer writer{out};
    writer.StartObject();
    fakes::program::write_tcp_record(writer, record);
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
            const auto port = fakes::program::parse_port(value);
            if (!port) {
                return std::nullopt;
            }
            options.port = *port;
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
    return fakes::program::load_table("fake_tcp_miner", path, parse_entry,
                                      [&](entry_t&& entry) { miner.set(std::move(entry)); });
}

// One control line; returns the answer line, or nothing for "quit".
std::optional<std::string> control(const std::string& line, fakes::fake_tcp_miner& miner) {
    const auto [command, argument] = fakes::program::split_control_line(line);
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
    const auto document = fakes::program::parse_json(argument, error);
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
    using hook_t = fakes::fake_tcp_miner::closed_hook_t;
    return fakes::program::run<fakes::fake_tcp_miner, fakes::connection_record_t>(
        "fake_tcp_miner", options->address, options->port, options->record,
        [&](hook_t hook) {
            return std::make_unique<fakes::fake_tcp_miner>(options->address, options->port,
                                                           std::move(hook));
        },
        record_line,
        [&](fakes::fake_tcp_miner& miner) {
            return options->replies.empty() || load_replies(options->replies, miner);
        },
        control);
}
