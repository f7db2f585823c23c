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

struct options_t {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string replies;
    std::string record;
};

constexpr const char* usage =
    "usage: fake_tcp_miner [--address A] [--port P] [--replies FILE] [--record FILE]\n";

fakes::program::commands_t commands(fakes::fake_tcp_miner& miner) {
    using namespace fakes::program;
    return {
        {"set",
         json_command(parse_entry, [&miner](entry_t&& entry) { miner.set(std::move(entry)); })},
        {"erase",
         json_command(parse_entry, [&miner](entry_t&& entry) { miner.erase(entry.request); })},
        {"clear", plain_command([&miner] { miner.clear(); })},
    };
}

} // namespace

int main(int argc, char** argv) {
    namespace program = fakes::program;
    options_t options;
    if (!program::read_options(argc, argv,
                               {program::text_option("--address", options.address),
                                program::port_option("--port", options.port),
                                program::text_option("--replies", options.replies),
                                program::text_option("--record", options.record)})) {
        std::cerr << usage;
        return 2;
    }
    return program::run<fakes::fake_tcp_miner>(
        "fake_tcp_miner", options.address, options.port, options.record,
        [&](fakes::fake_tcp_miner::closed_hook_t hook) {
            return std::make_unique<fakes::fake_tcp_miner>(options.address, options.port,
                                                           std::move(hook));
        },
        program::write_tcp_record,
        [&](fakes::fake_tcp_miner& miner) {
            return program::load_table("fake_tcp_miner", options.replies, parse_entry,
                                       [&](entry_t&& entry) { miner.set(std::move(entry)); });
        },
        commands);
}
