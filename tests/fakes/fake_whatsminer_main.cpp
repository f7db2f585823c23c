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

void write_record(json_writer& writer, const fakes::whatsminer_record_t& record) {
    fakes::program::write_tcp_record(writer, record);
    writer.Key("command");
    fakes::program::write_string(writer, record.command);
    writer.Key("reply");
    fakes::program::write_string(writer, record.reply);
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

void set_reply(fakes::fake_whatsminer& miner,
               std::pair<std::string, fakes::whatsminer_reply_t>&& reply) {
    miner.set_reply(reply.first, std::move(reply.second));
}

fakes::program::commands_t commands(fakes::fake_whatsminer& miner) {
    using namespace fakes::program;
    return {
        {"expire", plain_command([&miner] { miner.expire_tokens(); })},
        {"rotate_salt", plain_command([&miner] { miner.rotate_salt(); })},
        {"mode", name_command("mode", fakes::whatsminer_mode_from_string,
                              [&miner](fakes::whatsminer_mode mode) { miner.set_mode(mode); })},
        {"reply",
         json_command(parse_reply, [&miner](auto&& reply) { set_reply(miner, std::move(reply)); })},
        {"erase", text_command([&miner](const std::string& cmd) { miner.erase_reply(cmd); })},
        {"clear", plain_command([&miner] { miner.clear_replies(); })},
    };
}

} // namespace

int main(int argc, char** argv) {
    namespace program = fakes::program;
    options_t options;
    auto& miner = options.miner;
    if (!program::read_options(argc, argv,
                               {program::text_option("--address", miner.address),
                                program::port_option("--port", miner.port),
                                program::text_option("--password", miner.password),
                                program::text_option("--salt", miner.salt),
                                program::text_option("--time", miner.time),
                                program::text_option("--newsalt", miner.newsalt),
                                program::duration_option("--token-lifetime", miner.token_lifetime),
                                program::text_option("--pool-domain", miner.pool_domain),
                                program::text_option("--replies", options.replies),
                                program::text_option("--record", options.record)})) {
        std::cerr << usage;
        return 2;
    }
    return program::run<fakes::fake_whatsminer>(
        "fake_whatsminer", miner.address, miner.port, options.record,
        [&](fakes::fake_whatsminer::closed_hook_t hook) {
            return std::make_unique<fakes::fake_whatsminer>(miner, std::move(hook));
        },
        write_record,
        [&](fakes::fake_whatsminer& fake) {
            return program::load_table(
                "fake_whatsminer", options.replies, parse_reply,
                [&fake](auto&& reply) { set_reply(fake, std::move(reply)); });
        },
        commands);
}
