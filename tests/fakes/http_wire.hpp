#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The server side of HTTP/1.1 as the fakes speak it: reading a request's head
// and body off a connection's bytes, and writing a response with its
// Content-Length.
namespace fakes::http_wire {

char lower(char c);
bool iequals(std::string_view a, std::string_view b);
// Without leading and trailing blanks and tabs.
std::string_view trim(std::string_view text);

struct head_t {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields; // values trimmed
};

// The head without its blank line: request line, then "name: value" lines.
std::optional<head_t> parse_head(std::string_view text);
// The value of the first field of that name, compared without case.
const std::string* find_field(const head_t& head, std::string_view name);

// One complete request taken off the front of a connection's bytes.
struct request_t {
    head_t head;
    std::string raw; // head and body, every byte
    std::string body;
};

enum class take_state {
    incomplete, // more bytes needed
    complete,
    malformed, // no HTTP request, or a body over the limit: answer 400
    too_large, // no end of the head within the limit: drop the peer
};

struct taken_t {
    take_state state = take_state::incomplete;
    request_t request;
};

// Takes the first request off `pending` once its head and its body (by
// Content-Length) are in; an incomplete request leaves `pending` as it is.
taken_t take_request(std::string& pending, std::size_t max_head_size, std::size_t max_body_size);

std::string_view reason(int status);

using fields_t = std::vector<std::pair<std::string, std::string>>;

// The status line, the fields, a Content-Length (the body's size, or
// `content_length` when given, in which case no body is written) and the body.
std::string response(int status, const fields_t& fields, std::string_view body,
                     std::string_view content_length = {});

} // namespace fakes::http_wire
