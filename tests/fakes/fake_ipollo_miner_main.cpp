// fake_ipollo_miner: the fake iPollo BXV as a program of its own, for
// black-box tests driven from Python.
//
//   fake_ipollo_miner [--address A] [--port P] [--login-port N|none]
//                     [--username U] [--password W] [--commands FILE]
//                     [--record FILE]
//
// The port defaults to 4028, the login port to 80, the credentials to
// admin/pw. Prints the bound port P and a line end on standard output, then
// reads control lines on standard input, each answered by "ok" or
// "error <text>":
//   set <command>       {"name": text, "reply": text, "refusals": n,
//                       "silent": bool}; only "name" is required; replaces
//                       every setting of that command
//   cookie <mode>       the login's cookie (the names of
//                       fakes::ipollo_cookie_mode)
//   refusal <kind>      "json_rpc" or "status_403" for refused ubus calls
//   credentials <json>  {"username": text, "password": text}
//   delay <ms>          pause before each HTTP answer
//   lifetime <ms>|none  sessions die that long after their last use
//   expire              every session dies now
//   quit                stop and exit
// The commands file holds a JSON array of commands as "set" takes them. The
// record file gets one JSON object a line for each closed connection:
// {"local_port", "accepted_ms", "closed_ms" (milliseconds since the epoch),
// "accepted_monotonic", "closed_monotonic" (seconds on CLOCK_MONOTONIC,
// Python's time.monotonic()), "received" (every byte),
// "exchanges": [{"sequence" (arrival order over all connections), "http",
// "raw", "method", "target", "body", "status"}]}. SIGTERM and SIGINT stop it
// cleanly (exit 0).

#include "fakes/fake_ipollo_miner.hpp"
#include "fakes/program_support.hpp"

#include <rapidjson/document.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace {

using fakes::ipollo_command_t;
namespace program = fakes::program;

// A command, or the reason it is not one.
std::variant<ipollo_command_t, std::string> parse_command(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        return std::string{"command is not an object"};
    }
    ipollo_command_t command;
    const auto name = value.FindMember("name");
    if (name == value.MemberEnd() || !name->value.IsString()) {
        return std::string{"\"name\" must be a string"};
    }
    command.name.assign(name->value.GetString(), name->value.GetStringLength());
    const auto& names = fakes::fake_ipollo_miner::command_names();
    if (std::find(names.begin(), names.end(), command.name) == names.end()) {
        return "unknown command '" + command.name + "'";
    }
    if (const auto reply = value.FindMember("reply"); reply != value.MemberEnd()) {
        if (!reply->value.IsString()) {
            return std::string{"\"reply\" must be a string"};
        }
        command.reply.emplace(reply->value.GetString(), reply->value.GetStringLength());
    }
    if (const auto refusals = value.FindMember("refusals"); refusals != value.MemberEnd()) {
        if (!refusals->value.IsInt()) {
            return std::string{"\"refusals\" must be an integer"};
        }
        command.refusals = refusals->value.GetInt();
    }
    if (const auto silent = value.FindMember("silent"); silent != value.MemberEnd()) {
        if (!silent->value.IsBool()) {
            return std::string{"\"silent\" must be a boolean"};
        }
        command.silent = silent->value.GetBool();
    }
    return command;
}

// "credentials" takes {"username": text, "password": text}.
std::variant<std::pair<std::string, std::string>, std::string>
parse_credentials(const rapidjson::Value& value) {
    std::pair<std::string, std::string> credentials;
    if (!value.IsObject() || !value.HasMember("username") || !value.HasMember("password") ||
        !program::read_string_member(value, "username", credentials.first) ||
        !program::read_string_member(value, "password", credentials.second)) {
        return std::string{"\"username\" and \"password\" must be strings"};
    }
    return credentials;
}

void write_record(program::json_writer& writer, const fakes::ipollo_closed_connection_t& closed) {
    const auto& record = closed.record;
    writer.Key("local_port");
    writer.Uint(record.local_port);
    program::write_times(writer, record);
    writer.Key("received");
    program::write_string(writer, record.received);
    writer.Key("exchanges");
    writer.StartArray();
    for (const auto& exchange : closed.exchanges) {
        writer.StartObject();
        writer.Key("sequence");
        writer.Uint64(exchange.sequence);
        writer.Key("http");
        writer.Bool(exchange.http);
        writer.Key("raw");
        program::write_string(writer, exchange.raw);
        writer.Key("method");
        program::write_string(writer, exchange.method);
        writer.Key("target");
        program::write_string(writer, exchange.target);
        writer.Key("body");
        program::write_string(writer, exchange.body);
        writer.Key("status");
        writer.Int(exchange.status);
        writer.EndObject();
    }
    writer.EndArray();
}

struct options_t {
    fakes::ipollo_options_t miner;
    std::string commands;
    std::string record;
};

constexpr const char* usage =
    "usage: fake_ipollo_miner [--address A] [--port P] [--login-port N|none]\n"
    "                         [--username U] [--password W] [--commands FILE]\n"
    "                         [--record FILE]\n";

std::optional<fakes::ipollo_ubus_refusal> ubus_refusal_from_string(std::string_view name) {
    if (name == "json_rpc") {
        return fakes::ipollo_ubus_refusal::json_rpc;
    }
    if (name == "status_403") {
        return fakes::ipollo_ubus_refusal::status_403;
    }
    return std::nullopt;
}

program::commands_t commands(fakes::fake_ipollo_miner& miner) {
    using namespace fakes::program;
    const auto lifetime =
        milliseconds_command("lifetime", [&miner](std::chrono::milliseconds lifetime) {
            miner.set_session_lifetime(lifetime);
        });
    return {
        {"expire", plain_command([&miner] { miner.expire_sessions(); })},
        {"cookie",
         name_command("cookie mode", fakes::ipollo_cookie_mode_from_string,
                      [&miner](fakes::ipollo_cookie_mode mode) { miner.set_cookie_mode(mode); })},
        {"refusal", name_command("refusal", ubus_refusal_from_string,
                                 [&miner](fakes::ipollo_ubus_refusal refusal) {
                                     miner.set_ubus_refusal(refusal);
                                 })},
        {"lifetime",
         [&miner, lifetime](const std::string& argument) -> std::optional<std::string> {
             if (argument == "none") {
                 miner.set_session_lifetime(std::nullopt);
                 return std::nullopt;
             }
             return lifetime(argument);
         }},
        {"delay",
         milliseconds_command(
             "delay", [&miner](std::chrono::milliseconds delay) { miner.set_http_delay(delay); })},
        {"credentials", json_command(parse_credentials,
                                     [&miner](auto&& credentials) {
                                         miner.set_credentials(std::move(credentials.first),
                                                               std::move(credentials.second));
                                     })},
        {"set",
         json_command(parse_command,
                      [&miner](ipollo_command_t&& command) { miner.set(std::move(command)); })},
    };
}

} // namespace

int main(int argc, char** argv) {
    options_t options;
    auto& miner = options.miner;
    if (!program::read_options(argc, argv,
                               {program::text_option("--address", miner.address),
                                program::port_option("--port", miner.port),
                                {"--login-port",
                                 [&miner](const std::string& value) {
                                     miner.login_port = program::parse_port(value);
                                     return miner.login_port || value == "none";
                                 }},
                                program::text_option("--username", miner.username),
                                program::text_option("--password", miner.password),
                                program::text_option("--commands", options.commands),
                                program::text_option("--record", options.record)})) {
        std::cerr << usage;
        return 2;
    }
    return program::run<fakes::fake_ipollo_miner>(
        "fake_ipollo_miner", miner.address, miner.port, options.record,
        [&](fakes::fake_ipollo_miner::closed_hook_t hook) {
            return std::make_unique<fakes::fake_ipollo_miner>(miner, std::move(hook));
        },
        write_record,
        [&](fakes::fake_ipollo_miner& fake) {
            return program::load_table(
                "fake_ipollo_miner", options.commands, parse_command,
                [&fake](ipollo_command_t&& command) { fake.set(std::move(command)); });
        },
        commands);
}
