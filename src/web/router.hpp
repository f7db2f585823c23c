#pragma once

#include "web/configurator.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How the web server answers one request: the method, host and origin
// checks, the routes of the JSON API, the built-in files and the builders of
// every response.
namespace web {

using request_type = boost::beast::http::request<boost::beast::http::string_body>;
using response_type = boost::beast::http::response<boost::beast::http::string_body>;

// Where the router's one answer goes: `respond` for an answer made at once,
// `send_json` (handed to the configurator) for the reply of an API call, which
// may come later from any thread. Exactly one of them is called, once.
struct responder_t {
    std::function<void(response_type)> respond;
    configurator::reply send_json;
};

// Checks the method (GET and POST only), that the request's Host names this
// machine and the origin of a cross-site request, then routes it.
void handle_request(const request_type& req, configurator& operations,
                    const responder_t& responder);

// Sends the API paths to `operations` and everything else to the built-in
// files. Any exception while routing is answered with a 500.
void route_request(const request_type& req, configurator& operations, const responder_t& responder);

// The responses. Each has the request's version and keep-alive, the header
// "Server: Boost.Beast/351", a Content-Type and a Content-Length.
response_type bad_request(const request_type& req, std::string_view text);
response_type forbidden(const request_type& req, std::string_view text);
response_type server_error(const request_type& req, std::string_view what);
response_type json_response(const request_type& req, std::string json);

// The Content-Type for the extension of `path` (from its last '.').
std::string_view mime_type(std::string_view path);

// `path` when `base` is empty, else `base` without one trailing '/' then
// `path`.
std::string path_cat(std::string_view base, std::string_view path);

// A port text read the way the C library's strtoul reads base 10 (leading
// blanks, a sign, digits up to the first other character), refused when there
// is no digit or the value does not fit 32 bits unsigned or exceeds 65535.
// A minus sign wraps modulo 2^32 as strtoul does, so "-1" is refused.
std::optional<std::uint16_t> parse_port(std::string_view text);

} // namespace web
