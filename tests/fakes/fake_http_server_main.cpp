// fake_http_server: the fake web interface with HTTP Digest as a program of
// its own, for black-box tests driven from Python.
//
//   fake_http_server [--address A] [--port P] [--username U] [--password W]
//                    [--mode M] [--delay-ms N] [--pages FILE] [--record FILE]
//
// Credentials default to root/root, the mode to "digest". Prints the bound
// port and a line end on standard output, then reads control lines on
// standard input, each answered by "ok" or "error <text>":
//   mode <name>         switch the mode (the names of fakes::http_mode)
//   page <page>         add or replace a page (one JSON object, one line)
//   erase <target>      drop the page of that target
//   clear               drop every page
//   credentials <json>  {"username": text, "password": text}
//   challenge <json>    {"realm": text, "nonce": text, "header": text}; the
//                       header is the WWW-Authenticate value, empty or absent
//                       for Digest realm="…", nonce="…", qop="auth"
//   delay <ms>          pause before each answer
//   quit                stop and exit
// A page is {"target": text, "body": text, "content_type": text,
// "set_cookie": text}; only "target" is required, the content type defaults
// to "text/plain". The pages file holds a JSON array of pages. The record
// file gets one JSON object a line for each closed connection:
// {"accepted_ms", "closed_ms" (milliseconds since the epoch),
// "accepted_monotonic", "closed_monotonic" (seconds on CLOCK_MONOTONIC,
// Python's time.monotonic()), "received" (every byte), "requests": [{"method",
// "target", "body", "raw", "status" (0: not answered)}]}. SIGTERM and SIGINT
// stop it cleanly (exit 0).

#include "fakes/fake_http_server.hpp"
#include "fakes/program_support.hpp"

#include <rapidjson/document.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace {

using fakes::http_page_t;

using fakes::program::read_string_member;
using fakes::program::write_string;

// A target and its page, or the reason it is not one.
using parsed_page_t = std::variant<std::pair<std::string, http_page_t>, std::string>;

parsed_page_t parse_page(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        return std::string{"page is not an object"};
    }
    std::string target;
    if (!read_string_member(value, "target", target) || target.empty()) {
        return std::string{"\"target\" must be a non-empty string"};
    }
    http_page_t page;
    if (!read_string_member(value, "body", page.body) ||
        !read_string_member(value, "content_type", page.content_type) ||
        !read_string_member(value, "set_cookie", page.set_cookie)) {
        return std::string{"\"body\", \"content_type\" and \"set_cookie\" must be strings"};
    }
    return std::pair{std::move(target), std::move(page)};
}

// "credentials" takes {"username": text, "password": text}.
std::variant<fakes::http_credentials_t, std::string>
parse_credentials(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        return std::string{"JSON: not an object"};
    }
    fakes::http_credentials_t credentials;
    if (!read_string_member(value, "username", credentials.username) ||
        !read_string_member(value, "password", credentials.password)) {
        return std::string{"\"username\" and \"password\" must be strings"};
    }
    return credentials;
}

// "challenge" takes {"realm": text, "nonce": text, "header": text}.
std::variant<fakes::http_challenge_t, std::string> parse_challenge(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        return std::string{"JSON: not an object"};
    }
    fakes::http_challenge_t challenge;
    if (!read_string_member(value, "realm", challenge.realm) ||
        !read_string_member(value, "nonce", challenge.nonce) ||
        !read_string_member(value, "header", challenge.header)) {
        return std::string{"\"realm\", \"nonce\" and \"header\" must be strings"};
    }
    return challenge;
}

void write_record(fakes::program::json_writer& writer,
                  const fakes::http_connection_record_t& record) {
    fakes::program::write_times(writer, record);
    writer.Key("received");
    write_string(writer, record.received);
    writer.Key("requests");
    writer.StartArray();
    for (const auto& request : record.requests) {
        writer.StartObject();
        writer.Key("method");
        write_string(writer, request.method);
        writer.Key("target");
        write_string(writer, request.target);
        writer.Key("body");
        write_string(writer, request.body);
        writer.Key("raw");
        write_string(writer, request.raw);
        writer.Key("status");
        writer.Int(request.status);
        writer.EndObject();
    }
    writer.EndArray();
}

struct options_t {
    fakes::http_server_options_t server;
    fakes::http_mode mode = fakes::http_mode::digest;
    std::chrono::milliseconds delay{0};
    std::string pages;
    std::string record;
};

constexpr const char* usage =
    "usage: fake_http_server [--address A] [--port P] [--username U] [--password W]\n"
    "                        [--mode M] [--delay-ms N] [--pages FILE] [--record FILE]\n";

void set_page(fakes::fake_http_server& server, std::pair<std::string, http_page_t>&& page) {
    server.set_page(page.first, std::move(page.second));
}

fakes::program::commands_t commands(fakes::fake_http_server& server) {
    using namespace fakes::program;
    return {
        {"mode", name_command("mode", fakes::http_mode_from_string,
                              [&server](fakes::http_mode mode) { server.set_mode(mode); })},
        {"page",
         json_command(parse_page, [&server](auto&& page) { set_page(server, std::move(page)); })},
        {"erase",
         text_command([&server](const std::string& target) { server.erase_page(target); })},
        {"clear", plain_command([&server] { server.clear_pages(); })},
        {"credentials", json_command(parse_credentials,
                                     [&server](fakes::http_credentials_t&& credentials) {
                                         server.set_credentials(std::move(credentials));
                                     })},
        {"challenge", json_command(parse_challenge,
                                   [&server](fakes::http_challenge_t&& challenge) {
                                       server.set_challenge(std::move(challenge));
                                   })},
        {"delay",
         milliseconds_command(
             "delay", [&server](std::chrono::milliseconds delay) { server.set_delay(delay); })},
    };
}

} // namespace

int main(int argc, char** argv) {
    namespace program = fakes::program;
    options_t options;
    auto& server = options.server;
    if (!program::read_options(argc, argv,
                               {program::text_option("--address", server.address),
                                program::port_option("--port", server.port),
                                program::text_option("--username", server.credentials.username),
                                program::text_option("--password", server.credentials.password),
                                {"--mode",
                                 [&options](const std::string& value) {
                                     const auto mode = fakes::http_mode_from_string(value);
                                     options.mode = mode.value_or(options.mode);
                                     return mode.has_value();
                                 }},
                                program::duration_option("--delay-ms", options.delay),
                                program::text_option("--pages", options.pages),
                                program::text_option("--record", options.record)})) {
        std::cerr << usage;
        return 2;
    }
    return program::run<fakes::fake_http_server>(
        "fake_http_server", server.address, server.port, options.record,
        [&](fakes::fake_http_server::closed_hook_t hook) {
            return std::make_unique<fakes::fake_http_server>(server, std::move(hook));
        },
        write_record,
        [&](fakes::fake_http_server& fake) {
            fake.set_mode(options.mode);
            fake.set_delay(options.delay);
            return program::load_table("fake_http_server", options.pages, parse_page,
                                       [&fake](auto&& page) { set_page(fake, std::move(page)); });
        },
        commands);
}
