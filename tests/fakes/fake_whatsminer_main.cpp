// fake_whatsminer: the fake Whatsminer's enciphered command port as a program
// of its own, for black-box tests driven from Python.
//
//   fake_whatsminer [--address A] [--port P] [--password W] [--salt S]
//                   [--time T] [--newsalt N] [--token-lifetime SECONDS]
//                   [--pool-domain D] [--replies FILE] [--record FILE]
//
// Defaults: 127.0.0.4, an ephemeral port, "admin", "BQ5hoXV9", the first
// token's time "1690000000" and newsalt "fKRk3xQw", tokens valid 1800 s, the
// build's pool domain. Prints the bound port and a line end on standard
// output, then reads control lines on standard input, each answered by "ok"
// or "error <text>":
//   expire           no sign issued so far is accepted any more
//   rotate_salt      a new random salt, so a new key
//   mode <name>      normal, plain (accepted commands answered in the clear)
//                    or refuse (every envelope answered "check token err")
//   reply <reply>    replace the reply of one cmd (one JSON object, one line)
//   erase <cmd>      the fake's own reply again for that cmd
//   clear            the fake's own replies again for every cmd
//   quit             stop and exit
// A reply is {"cmd": text, "reply": text, "raw": bool, "mode": name,
// "delay_ms": n}; only "cmd" is required. It is enciphered unless "raw" is
// true (a get_token reply always goes in the clear); "mode" is a reply mode
// of fake_tcp_miner. The reply file holds a JSON array of replies. The record
// file gets one JSON object a line for each closed connection: the members of
// fake_tcp_miner's record, "command" (the deciphered command or the clear
// request) and "reply" (the reply before it was enciphered). SIGTERM and
// SIGINT stop it cleanly (exit 0).

#include "fakes/fake_whatsminer.hpp"
#include "fakes/program_support.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace {

using fakes::program::json_writer;

// A cmd and its reply, or the reason it is not one.
using parsed_t = std::variant<std::pair<std::string, fakes::whatsminer_reply_t>, std::string>;

parsed_t parse_reply(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        return std::string{"reply is not an object"};
    }
    std::string cmd;
    if (!fakes::program::read_string_member(value, "cmd", cmd) || cmd.empty()) {
        return std::string{"\"cmd\" must be a non-empty string"};
    }
    fakes::whatsminer_reply_t reply;
    if (!fakes::program::read_string_member(value, "reply", reply.reply)) {
        return std::string{"\"reply\" must be a string"};
    }
    if (const auto raw = value.FindMember("raw"); raw != value.MemberEnd()) {
        if (!raw->value.IsBool()) {
            return std::string{"\"raw\" must be a boolean"};
        }
        reply.raw = raw->value.GetBool();
    }
    if (auto reason = fakes::program::read_answer(value, reply.mode, reply.delay)) {
        return std::move(*reason);
    }
    return std::pair{std::move(cmd), std::move(reply)};
}

std::string record_line(const fakes::whatsminer_record_t& record) {
    rapidjson::StringBuffer out;
    json_writer writer{out};
    writer.StartObject();
    fakes::program::write_tcp_record(writer, record);
    writer.Key("command");
    fakes::program::write_string(writer, record.command);
    writer.Key("reply");
    fakes::program::write_string(writer, record.reply);
    writer.EndObject();
    return std::string{out.GetString(), out.GetSize()} + '\n';
}

struct options_t {
    fakes::whatsminer_options_t miner;
    std::string replies;
    std::string record;
};

constexpr const char* usage =
    "usage: fake_whatsminer [--address A] [--port P] [--password W] [--salt S]\n"
    "                       [--time T] [--newsalt N] [--token-lifetime SECONDS]\n"
    "                       [--pool-domain D] [--replies FILE] [--record FILE]\n";

std::optional<options_t> parse_options(int argc, char** argv) {
    options_t options;
    auto& miner = options.miner;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h" || i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--port") {
            const auto port = fakes::program::parse_port(value);
            if (!port) {
                return std::nullopt;
            }
            miner.port = *port;
        } else if (name == "--token-lifetime") {
            const auto seconds = fakes::program::parse_unsigned(value);
            if (!seconds) {
                return std::nullopt;
            }
            miner.token_lifetime = std::chrono::seconds{*seconds};
        } else if (name == "--address") {
            miner.address = value;
        } else if (name == "--password") {
            miner.password = value;
        } else if (name == "--salt") {
            miner.salt = value;
        } else if (name == "--time") {
            miner.time = value;
        } else if (name == "--newsalt") {
            miner.newsalt = value;
        } else if (name == "--pool-domain") {
            miner.pool_domain = value;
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

bool load_replies(const std::string& path, fakes::fake_whatsminer& miner) {
    return fakes::program::load_table("fake_whatsminer", path, parse_reply, [&](auto&& reply) {
        miner.set_reply(reply.first, std::move(reply.second));
    });
}

// One control line; returns the answer line, or nothing for "quit".
std::optional<std::string> control(const std::string& line, fakes::fake_whatsminer& miner) {
    const auto [command, argument] = fakes::program::split_control_line(line);
    const std::string ok = "ok";
    if (command == "quit") {
        return std::nullopt;
    }
    if (command == "expire") {
        miner.expire_tokens();
        return ok;
    }
    if (command == "rotate_salt") {
        miner.rotate_salt();
        return ok;
    }
    if (command == "mode") {
        const auto mode = fakes::whatsminer_mode_from_string(argument);
        if (!mode) {
            return "error unknown mode '" + argument + "'";
        }
        miner.set_mode(*mode);
        return ok;
    }
    if (command == "erase") {
        miner.erase_reply(argument);
        return ok;
    }
    if (command == "clear") {
        miner.clear_replies();
        return ok;
    }
    if (command != "reply") {
        return "error unknown command '" + command + "'";
    }
    std::string error;
    const auto document = fakes::program::parse_json(argument, error);
    if (!document) {
        return "error " + error;
    }
    auto reply = parse_reply(*document);
    if (auto* reason = std::get_if<std::string>(&reply)) {
        return "error " + *reason;
    }
    auto& [cmd, content] = std::get<0>(reply);
    miner.set_reply(cmd, std::move(content));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }
    using hook_t = fakes::fake_whatsminer::closed_hook_t;
    return fakes::program::run<fakes::fake_whatsminer, fakes::whatsminer_record_t>(
        "fake_whatsminer", options->miner.address, options->miner.port, options->record,
        [&](hook_t hook) {
            return std::make_unique<fakes::fake_whatsminer>(options->miner, std::move(hook));
        },
        record_line,
        [&](fakes::fake_whatsminer& miner) {
            return options->replies.empty() || load_replies(options->replies, miner);
        },
        control);
}
