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
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

std::string record_line(const fakes::ipollo_closed_connection_t& closed) {
    const auto& record = closed.record;
    rapidjson::StringBuffer out;
    program::json_writer writer{out};
    writer.StartObject();
    writer.Key("local_port");
    writer.Uint(record.local_port);
    program::write_times(writer, record.accepted, record.accepted_wall, record.closed,
                         record.closed_wall);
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
    writer.EndObject();
    return std::string{out.GetString(), out.GetSize()} + '\n';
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

std::optional<options_t> parse_options(int argc, char** argv) {
    options_t options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h" || i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--address") {
            options.miner.address = value;
        } else if (name == "--port" || name == "--login-port") {
            const auto port = program::parse_port(value);
            if (name == "--port" && port) {
                options.miner.port = *port;
            } else if (name == "--login-port" && (port || value == "none")) {
                options.miner.login_port = port;
            } else {
                return std::nullopt;
            }
        } else if (name == "--username") {
            options.miner.username = value;
        } else if (name == "--password") {
            options.miner.password = value;
        } else if (name == "--commands") {
            options.commands = value;
        } else if (name == "--record") {
            options.record = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// "credentials {"username": text, "password": text}".
std::optional<std::string> set_credentials(const std::string& argument,
                                           fakes::fake_ipollo_miner& miner) {
    std::string error;
    const auto document = program::parse_json(argument, error);
    if (!document) {
        return error;
    }
    std::optional<std::string> username;
    std::optional<std::string> password;
    if (document->IsObject() && document->HasMember("username") &&
        document->HasMember("password")) {
        username.emplace();
        password.emplace();
        if (!program::read_string_member(*document, "username", *username) ||
            !program::read_string_member(*document, "password", *password)) {
            username.reset();
        }
    }
    if (!username) {
        return std::string{"\"username\" and \"password\" must be strings"};
    }
    miner.set_credentials(*username, *password);
    return std::nullopt;
}

// One control line; returns the answer line, or nothing for "quit".
std::optional<std::string> control(const std::string& line, fakes::fake_ipollo_miner& miner) {
    const auto [command, argument] = program::split_control_line(line);
    const std::string ok = "ok";
    if (command == "quit") {
        return std::nullopt;
    }
    if (command == "expire") {
        miner.expire_sessions();
        return ok;
    }
    if (command == "cookie") {
        const auto mode = fakes::ipollo_cookie_mode_from_string(argument);
        if (!mode) {
            return "error unknown cookie mode '" + argument + "'";
        }
        miner.set_cookie_mode(*mode);
        return ok;
    }
    if (command == "refusal") {
        if (argument != "json_rpc" && argument != "status_403") {
            return "error unknown refusal '" + argument + "'";
        }
        miner.set_ubus_refusal(argument == "json_rpc" ? fakes::ipollo_ubus_refusal::json_rpc
                                                      : fakes::ipollo_ubus_refusal::status_403);
        return ok;
    }
    if (command == "lifetime" && argument == "none") {
        miner.set_session_lifetime(std::nullopt);
        return ok;
    }
    if (command == "delay" || command == "lifetime") {
        const auto milliseconds = program::parse_unsigned(argument);
        if (!milliseconds) {
            return "error " + command + " must be a non-negative integer";
        }
        if (command == "delay") {
            miner.set_http_delay(std::chrono::milliseconds{*milliseconds});
        } else {
            miner.set_session_lifetime(std::chrono::milliseconds{*milliseconds});
        }
        return ok;
    }
    if (command == "credentials") {
        const auto reason = set_credentials(argument, miner);
        return reason ? "error " + *reason : ok;
    }
    if (command != "set") {
        return "error unknown command '" + command + "'";
    }
    std::string error;
    const auto document = program::parse_json(argument, error);
    if (!document) {
        return "error " + error;
    }
    auto parsed = parse_command(*document);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
        return "error " + *reason;
    }
    miner.set(std::move(std::get<ipollo_command_t>(parsed)));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }
    using hook_t = fakes::fake_ipollo_miner::closed_hook_t;
    return program::run<fakes::fake_ipollo_miner, fakes::ipollo_closed_connection_t>(
        "fake_ipollo_miner", options->miner.address, options->miner.port, options->record,
        [&](hook_t hook) {
            return std::make_unique<fakes::fake_ipollo_miner>(options->miner, std::move(hook));
        },
        record_line,
        [&](fakes::fake_ipollo_miner& miner) {
            return options->commands.empty() ||
                   program::load_table(
                       "fake_ipollo_miner", options->commands, parse_command,
                       [&](ipollo_command_t&& command) { miner.set(std::move(command)); });
        },
        control);
}
