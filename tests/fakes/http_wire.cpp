/*
 * Reads HTTP/1.1 requests off a connection's buffered bytes and writes responses. `take_request`
 * finds the blank line that ends the head, parses it with `parse_head`, reads Content-Length
 * through `find_field` (case-insensitive via `iequals` and `lower`), and removes a request from
 * the buffer only once its head and whole body are in. `response` builds the reply text, taking
 * the status phrase from `reason`.
 */
#include "fakes/http_wire.hpp"

#include <charconv>
#include <system_error>

namespace fakes::http_wire {

// Folds ASCII letters only; every other byte is returned unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Text that is empty or all blanks gives an empty view; " a b\t" gives "a b".
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<head_t> parse_head(std::string_view text) {
    head_t head;
    auto line_end = text.find("\r\n");
    const auto line = text.substr(0, line_end);
    const auto first = line.find(' ');
    // When there is no first space, `second` stays npos, so the one check below rejects both
    // cases.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Needs two spaces, with the part after the second starting "HTTP/": "GET / HTTP/1.1" gives
    // method "GET" and target "/", while "GET /a b HTTP/1.1" is rejected.
    if (second == std::string_view::npos || line.substr(second + 1).substr(0, 5) != "HTTP/") {
        return std::nullopt;
    }
    head.method = std::string{line.substr(0, first)};
    head.target = std::string{line.substr(first + 1, second - first - 1)};
    // Each later CRLF-separated line is a field; the last one runs to the end of the text. A line
    // without a colon, or with an empty name, rejects the whole head. Repeated names are all kept,
    // in order.
    while (line_end != std::string_view::npos) {
        const auto start = line_end + 2;
        line_end = text.find("\r\n", start);
        const auto field = text.substr(
            start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        head.fields.emplace_back(std::string{field.substr(0, colon)},
                                 std::string{trim(field.substr(colon + 1))});
    }
    return head;
}

const std::string* find_field(const head_t& head, std::string_view name) {
    for (const auto& [field, value] : head.fields) {
        if (iequals(field, name)) {
            return &value;
        }
    }
    return nullptr;
}

taken_t take_request(std::string& pending, std::size_t max_head_size, std::size_t max_body_size) {
    taken_t taken;
    const auto head_end = pending.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        // With no end of head yet, only the head limit applies; under it the state stays
        // incomplete and `pending` is untouched.
        if (pending.size() > max_head_size) {
            taken.state = take_state::too_large;
        }
        return taken;
    }
    auto head = parse_head(std::string_view{pending}.substr(0, head_end));
    std::size_t length = 0;
    if (head) {
        // A missing Content-Length means an empty body. A value that is not all digits, that
        // overflows, or that exceeds `max_body_size` makes the request malformed.
        if (const auto* value = find_field(*head, "Content-Length")) {
            const auto [end, error] =
                std::from_chars(value->data(), value->data() + value->size(), length);
            if (error != std::errc{} || end != value->data() + value->size() ||
                length > max_body_size) {
                head.reset();
            }
        }
    }
    if (!head) {
        taken.state = take_state::malformed;
        return taken;
    }
    // The 4 counts the CRLFCRLF; with head_end 40 and length 5, total is 49.
    const auto total = head_end + 4 + length;
    if (pending.size() < total) {
        return taken;
    }
    taken.state = take_state::complete;
    taken.request.head = std::move(*head);
    taken.request.raw = pending.substr(0, total);
    taken.request.body = pending.substr(head_end + 4, length);
    // Requests pipelined behind this one stay at the front for the next call.
    pending.erase(0, total);
    return taken;
}

// Statuses without a phrase here get "Unknown".
std::string_view reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Unknown";
    }
}

std::string response(int status, const fields_t& fields, std::string_view body,
                     std::string_view content_length) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason(status)};
    text += "\r\n";
    for (const auto& [name, value] : fields) {
        text += name + ": " + value + "\r\n";
    }
    text += "Content-Length: ";
    // A given `content_length` is written verbatim and the body is left out, so the announced
    // length need not match what is sent.
    text += content_length.empty() ? std::to_string(body.size()) : std::string{content_length};
    text += "\r\n\r\n";
    if (content_length.empty()) {
        text += body;
    }
    return text;
}

} // namespace fakes::http_wire
