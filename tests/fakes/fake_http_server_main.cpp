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
#include <rapidjson/stringbuffer.h>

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

std::string record_line(const fakes::http_connection_record_t& record) {
    rapidjson::StringBuffer out;
    fakes::program::json_writer writer{out};
    writer.StartObject();
    fakes::program::write_times(writer, record.accepted, record.accepted_wall, record.closed,
                                record.closed_wall);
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
    writer.EndObject();
    return std::string{out.GetString(), out.GetSize()} + '\n';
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

std::optional<options_t> parse_options(int argc, char** argv) {
    options_t options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h" || i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--address") {
            options.server.address = value;
        } else if (name == "--port") {
            const auto port = fakes::program::parse_port(value);
            if (!port) {
                return std::nullopt;
            }
            options.server.port = *port;
        } else if (name == "--username") {
            options.server.credentials.username = value;
        } else if (name == "--password") {
            options.server.credentials.password = value;
        } else if (name == "--mode") {
            const auto mode = fakes::http_mode_from_string(value);
            if (!mode) {
                return std::nullopt;
            }
            options.mode = *mode;
        } else if (name == "--delay-ms") {
            const auto delay = fakes::program::parse_unsigned(value);
            if (!delay) {
                return std::nullopt;
            }
            options.delay = std::chrono::milliseconds{*delay};
        } else if (name == "--pages") {
            options.pages = value;
        } else if (name == "--record") {
            options.record = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

bool load_pages(const std::string& path, fakes::fake_http_server& server) {
    return fakes::program::load_table("fake_http_server", path, parse_page, [&](auto&& page) {
        server.set_page(page.first, std::move(page.second));
    });
}

// One control line; returns the answer line, or nothing for "quit".
std::optional<std::string> control(const std::string& line, fakes::fake_http_server& server) {
    const auto [command, argument] = fakes::program::split_control_line(line);
    const std::string ok = "ok";
    if (command == "quit") {
        return std::nullopt;
    }
    if (command == "clear") {
        server.clear_pages();
        return ok;
    }
    if (command == "erase") {
        server.erase_page(argument);
        return ok;
    }
    if (command == "mode") {
        const auto mode = fakes::http_mode_from_string(argument);
        if (!mode) {
            return "error unknown mode '" + argument + "'";
        }
        server.set_mode(*mode);
        return ok;
    }
    if (command == "delay") {
        const auto delay = fakes::program::parse_unsigned(argument);
        if (!delay) {
            return std::string{"error delay must be a non-negative integer"};
        }
        server.set_delay(std::chrono::milliseconds{*delay});
        return ok;
    }
    if (command != "page" && command != "credentials" && command != "challenge") {
        return "error unknown command '" + command + "'";
    }
    std::string error;
    const auto document = fakes::program::parse_json(argument, error);
    if (!document) {
        return "error " + error;
    }
    if (command == "page") {
        auto page = parse_page(*document);
        if (auto* reason = std::get_if<std::string>(&page)) {
            return "error " + *reason;
        }
        auto& [target, content] = std::get<0>(page);
        server.set_page(target, std::move(content));
        return ok;
    }
    if (!document->IsObject()) {
        return std::string{"error JSON: not an object"};
    }
    if (command == "credentials") {
        fakes::http_credentials_t credentials;
        if (!read_string_member(*document, "username", credentials.username) ||
            !read_string_member(*document, "password", credentials.password)) {
            return std::string{"error \"username\" and \"password\" must be strings"};
        }
        server.set_credentials(std::move(credentials));
        return ok;
    }
    fakes::http_challenge_t challenge;
    if (!read_string_member(*document, "realm", challenge.realm) ||
        !read_string_member(*document, "nonce", challenge.nonce) ||
        !read_string_member(*document, "header", challenge.header)) {
        return std::string{"error \"realm\", \"nonce\" and \"header\" must be strings"};
    }
    server.set_challenge(std::move(challenge));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }
    using hook_t = fakes::fake_http_server::closed_hook_t;
    return fakes::program::run<fakes::fake_http_server, fakes::http_connection_record_t>(
        "fake_http_server", options->server.address, options->server.port, options->record,
        [&](hook_t hook) {
            return std::make_unique<fakes::fake_http_server>(options->server, std::move(hook));
        },
        record_line,
        [&](fakes::fake_http_server& server) {
            server.set_mode(options->mode);
            server.set_delay(options->delay);
            return options->pages.empty() || load_pages(options->pages, server);
        },
        control);
}
