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
// {"local_port", "accepted_monotonic", "closed_monotonic" (seconds on
// CLOCK_MONOTONIC, Python's time.monotonic()), "received" (every byte),
// "exchanges": [{"sequence" (arrival order over all connections), "http",
// "raw", "method", "target", "body", "status"}]}. SIGTERM and SIGINT stop it
// cleanly (exit 0).

#include "fakes/control_channel.hpp"
#include "fakes/fake_ipollo_miner.hpp"

#include <boost/system/system_error.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace {

using fakes::ipollo_command_t;

std::optional<rapidjson::Document> parse_json(const std::string& text, std::string& error) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        error = std::string{"JSON: "} + rapidjson::GetParseError_En(document.GetParseError());
        return std::nullopt;
    }
    return document;
}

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

std::optional<std::string> apply_command(const rapidjson::Value& value,
                                         fakes::fake_ipollo_miner& miner) {
    auto command = parse_command(value);
    if (auto* reason = std::get_if<std::string>(&command)) {
        return *reason;
    }
    auto& parsed = std::get<ipollo_command_t>(command);
    const std::string name = parsed.name;
    if (!miner.set(std::move(parsed))) {
        return "unknown command '" + name + "'";
    }
    return std::nullopt;
}

std::optional<unsigned> parse_unsigned(const std::string& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

double monotonic_s(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

void write_string(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

std::string record_line(const fakes::ipollo_connection_record_t& record,
                        const std::vector<fakes::ipollo_exchange_t>& exchanges) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer{out};
    writer.StartObject();
    writer.Key("local_port");
    writer.Uint(record.local_port);
    writer.Key("accepted_monotonic");
    writer.Double(monotonic_s(record.accepted));
    writer.Key("closed_monotonic");
    writer.Double(record.closed ? monotonic_s(*record.closed) : 0.0);
    writer.Key("received");
    write_string(writer, record.received);
    writer.Key("exchanges");
    writer.StartArray();
    for (const auto& exchange : exchanges) {
        writer.StartObject();
        writer.Key("sequence");
        writer.Uint64(exchange.sequence);
        writer.Key("http");
        writer.Bool(exchange.http);
        writer.Key("raw");
        write_string(writer, exchange.raw);
        writer.Key("method");
        write_string(writer, exchange.method);
        writer.Key("target");
        write_string(writer, exchange.target);
        writer.Key("body");
        write_string(writer, exchange.body);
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

std::optional<std::uint16_t> parse_port(const std::string& text) {
    const auto port = parse_unsigned(text);
    if (!port || *port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*port);
}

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
            const auto port = parse_port(value);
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

bool load_commands(const std::string& path, fakes::fake_ipollo_miner& miner) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        std::cerr << "fake_ipollo_miner: cannot read " << path << '\n';
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    std::string error;
    const auto document = parse_json(text, error);
    if (document && !document->IsArray()) {
        error = "the commands file must hold a JSON array";
    }
    if (!error.empty()) {
        std::cerr << "fake_ipollo_miner: " << path << ": " << error << '\n';
        return false;
    }
    for (const auto& element : document->GetArray()) {
        if (const auto reason = apply_command(element, miner)) {
            std::cerr << "fake_ipollo_miner: " << path << ": " << *reason << '\n';
            return false;
        }
    }
    return true;
}

// One control line; returns the answer line, or nothing for "quit".
std::optional<std::string> control(const std::string& line, fakes::fake_ipollo_miner& miner) {
    const auto blank = line.find(' ');
    const auto command = line.substr(0, blank);
    const auto argument = blank == std::string::npos ? std::string{} : line.substr(blank + 1);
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
    if (command == "delay" || command == "lifetime") {
        const auto milliseconds = parse_unsigned(argument);
        if (command == "lifetime" && argument == "none") {
            miner.set_session_lifetime(std::nullopt);
            return ok;
        }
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
    if (command != "set" && command != "credentials") {
        return "error unknown command '" + command + "'";
    }
    std::string error;
    const auto document = parse_json(argument, error);
    if (!document) {
        return "error " + error;
    }
    if (command == "set") {
        if (const auto reason = apply_command(*document, miner)) {
            return "error " + *reason;
        }
        return ok;
    }
    const auto text = [&document](const char* name) -> std::optional<std::string> {
        const auto member = document->FindMember(name);
        if (member == document->MemberEnd() || !member->value.IsString()) {
            return std::nullopt;
        }
        return std::string{member->value.GetString(), member->value.GetStringLength()};
    };
    const auto username = document->IsObject() ? text("username") : std::nullopt;
    const auto password = document->IsObject() ? text("password") : std::nullopt;
    if (!username || !password) {
        return std::string{"error \"username\" and \"password\" must be strings"};
    }
    miner.set_credentials(*username, *password);
    return ok;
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
            std::cerr << "fake_ipollo_miner: cannot open " << options->record << '\n';
            return 1;
        }
    }

    std::optional<fakes::fake_ipollo_miner> miner;
    try {
        // The hook runs on the fake's one thread: the file sees one writer.
        miner.emplace(options->miner, [&record_file](const auto& record, const auto& exchanges) {
            if (record_file.is_open()) {
                record_file << record_line(record, exchanges) << std::flush;
            }
        });
    } catch (const boost::system::system_error& error) {
        std::cerr << "fake_ipollo_miner: cannot listen on " << options->miner.address << ": "
                  << error.code().message() << '\n';
        return 1;
    } catch (const std::runtime_error& error) {
        std::cerr << "fake_ipollo_miner: " << error.what() << '\n';
        return 1;
    }
    if (!options->commands.empty() && !load_commands(options->commands, *miner)) {
        return 1;
    }

    fakes::serve_control_lines(miner->port(),
                               [&](const std::string& line) { return control(line, *miner); });

    miner->stop();
    std::cout << "ok" << std::endl;
    return 0;
}
