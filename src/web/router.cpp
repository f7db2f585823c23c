#include "web/router.hpp"

#include "brv/log/logger.hpp"
#include "web/host_check.hpp"
#include "web/web_resources.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace web {

namespace http = boost::beast::http;

namespace {

// The server name the web page and the instance finder have always seen.
constexpr std::string_view server_name = "Boost.Beast/351";

response_type make_response(const request_type& req, http::status status,
                            std::string_view content_type, std::string body) {
    response_type res{status, req.version()};
    res.set(http::field::server, server_name);
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// A page on another site may send the operator's browser here: a form post
// would replace the miner list and restart every device. The browser names
// such a page in Origin; the built-in page's own requests carry the origin
// that its Host header names.
bool cross_origin(const request_type& req) {
    const auto origin = req.find(http::field::origin);
    if (origin == req.end()) {
        return false;
    }
    const auto host = req.find(http::field::host);
    const std::string own =
        "http://" + (host == req.end() ? std::string() : std::string(host->value()));
    return !boost::beast::iequals(origin->value(), own);
}

// The request target as the log shows it: the value of every parameter of
// its query that the scan reads as the password (its key decoded as the scan
// decodes it) is "***"; the query of a target that does not parse is "***"
// whole. A scan request carries the miners' password in its query.
std::string log_target(std::string_view target) {
    constexpr std::string_view mask = "***";
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return std::string(target);
    }
    std::string text(target.substr(0, question + 1));
    // The whole target is parsed, as the router parses it: Boost.URL's
    // parse_query reads past the end of a text that is not NUL-terminated.
    const auto url = boost::urls::parse_origin_form(target);
    if (!url) {
        return text.append(mask);
    }
    bool first = true;
    for (const auto& param : url->encoded_params()) {
        if (!first) {
            text.push_back('&');
        }
        first = false;
        text.append(param.key.data(), param.key.size());
        if (param.key.decode(boost::urls::encoding_opts(true, false, false)) == "password") {
            text.append("=").append(mask);
        } else if (param.has_value) {
            text.append("=").append(param.value.data(), param.value.size());
        }
    }
    return text;
}

// Whether the request names a host other than this machine. A request
// without a Host field (HTTP/1.0) names none; every Host field it has must
// name this machine.
bool foreign_host(const request_type& req) {
    const auto [first, last] = req.equal_range(http::field::host);
    if (first == last) {
        return false;
    }
    const std::string machine = machine_name();
    for (auto field = first; field != last; ++field) {
        if (!names_this_machine(field->value(), machine)) {
            BRV_LOG_DEBUG("Request for the foreign host '"
                          << field->value() << "' refused: " << req.method_string() << ' '
                          << log_target(req.target()));
            return true;
        }
    }
    return false;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void serve_file(const request_type& req, const responder_t& responder) {
    const std::string_view target = req.target();
    if (target.empty() || target.front() != '/' || target.find("..") != std::string_view::npos) {
        responder.respond(bad_request(req, "Illegal request-target"));
        return;
    }
    std::string path = path_cat("www", target);
    if (target.back() == '/') {
        path.append("index.html");
    }
    const auto* file = web_resources::find(path);
    if (file == nullptr || file->directory) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
    }
    responder.respond(
        make_response(req, http::status::ok, mime_type(path), std::string(file->begin, file->end)));
}

void scan(const request_type& req, const boost::urls::url_view& url, configurator& operations,
          const responder_t& responder) {
    // Keys and values percent-decoded, '+' read as a blank; the first
    // parameter of a key counts, a key without '=' has the empty value.
    const auto params = url.params(boost::urls::encoding_opts(true, false, false));
    const auto value = [&params](std::string_view key) -> std::optional<std::string> {
        const auto found = params.find(key);
        if (found == params.end()) {
            return std::nullopt;
        }
        return (*found).value;
    };

    const auto network = value("network");
    if (!network) {
        responder.respond(bad_request(req, "Missing `network` parameter!"));
        return;
    }
    const auto port = parse_port(value("port").value_or("0"));
    if (!port) {
        responder.respond(bad_request(req, "Invalid `port` parameter!"));
        return;
    }
    operations.scan_miners(*network, *port, value("plugin").value_or(""),
                           value("username").value_or(""), value("password").value_or(""),
                           responder.send_json);
}

} // namespace

void handle_request(const request_type& req, configurator& operations,
                    const responder_t& responder) {
    if (req.method() != http::verb::get && req.method() != http::verb::post) {
        responder.respond(
            bad_request(req, "Invalid request-method '" + std::string(req.method_string()) + "'"));
        return;
    }
    if (foreign_host(req)) {
        responder.respond(forbidden(req, "Request for a foreign host refused"));
        return;
    }
    if (cross_origin(req)) {
        responder.respond(forbidden(req, "Cross-origin request refused"));
        return;
    }
    route_request(req, operations, responder);
}

void route_request(const request_type& req, configurator& operations,
                   const responder_t& responder) {
    try {
        const auto url = boost::urls::parse_origin_form(req.target());
        if (!url) {
            responder.respond(bad_request(req, "URL has error"));
            return;
        }
        // Percent-escapes decoded, '+' kept: /v1/%73tatus is the status call.
        const std::string path = url->path();
        if (path == "/v1/status") {
            operations.status(responder.send_json);
        } else if (path == "/v1/get_miners") {
            operations.get_miners(responder.send_json);
        } else if (path == "/v1/set_miners") {
            operations.set_miners(req.body(), responder.send_json);
        } else if (path == "/v1/scan_miners") {
            scan(req, *url, operations, responder);
        } else {
            serve_file(req, responder);
        }
    } catch (const std::exception& e) {
        responder.respond(server_error(req, e.what()));
    }
}

response_type bad_request(const request_type& req, std::string_view text) {
    return make_response(req, http::status::bad_request, "text/html", std::string(text));
}

response_type forbidden(const request_type& req, std::string_view text) {
    return make_response(req, http::status::forbidden, "text/html", std::string(text));
}

response_type server_error(const request_type& req, std::string_view what) {
    return make_response(req, http::status::internal_server_error, "text/html",
                         "An error occurred: '" + std::string(what) + "'");
}

response_type json_response(const request_type& req, std::string json) {
    return make_response(req, http::status::ok, "application/json", std::move(json));
}

std::string_view mime_type(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/text";
    }
    const auto ext = path.substr(dot);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".htm", "text/html"},
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".ico", "image/vnd.microsoft.icon"},
    }};
    for (const auto& [extension, type] : types) {
        if (boost::beast::iequals(ext, extension)) {
            return type;
        }
    }
    return "application/text";
}

std::string path_cat(std::string_view base, std::string_view path) {
    if (base.empty()) {
        return std::string(path);
    }
    std::string result(base);
    if (result.back() == '/') {
        result.pop_back();
    }
    result.append(path);
    return result;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && is_blank(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    constexpr std::uint64_t limit = 0xFFFFFFFFu;
    std::uint64_t value = 0;
    bool digits = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        digits = true;
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        if (value > limit) {
            return std::nullopt;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    if (negative) {
        value = (limit + 1 - value) & limit;
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace web
