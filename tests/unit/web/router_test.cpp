#include "web/router.hpp"

#include "support/log_capture.hpp"
#include "web/host_check.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;

// Records which operation the router called, with its arguments, and
// answers it at once with the operation's name.
class recording_configurator final : public web::configurator {
public:
    // Each operation records its name with its arguments and replies "{}" before returning.
    void status(const reply& done) override { answer("status", done); }
    void get_miners(const reply& done) override { answer("get_miners", done); }
    void set_miners(const std::string& body, const reply& done) override {
        answer("set_miners " + body, done);
    }
    void scan_miners(const std::string& network, std::uint16_t port, const std::string& plugin,
                     const std::string& username, const std::string& password,
                     const reply& done) override {
        // Brackets make empty values visible in the recorded text.
        answer("scan_miners network=[" + network + "] port=" + std::to_string(port) + " plugin=[" +
                   plugin + "] username=[" + username + "] password=[" + password + "]",
               done);
    }

    std::vector<std::string> calls;
    // Thrown by the next operation instead of answering.
    std::optional<std::string> fail_with;

private:
    // The throw comes before recording, so a failing call leaves calls empty and sends no reply.
    void answer(const std::string& call, const reply& done) {
        if (fail_with) {
            throw std::runtime_error(*fail_with);
        }
        calls.push_back(call);
        done("{}");
    }
};

// responses holds what the responder's respond receives, json what send_json receives. route
// expects exactly one of them per request.
struct outcome {
    std::vector<web::response_type> responses;
    std::vector<std::string> json;
    std::vector<std::string> calls;
};

// The Host set here passes the host check, so requests reach routing unless a test changes it. The
// version follows Beast's major×10+minor form, 11 for HTTP/1.1.
web::request_type make_request(http::verb method, std::string_view target, unsigned version = 11) {
    web::request_type req{method, target, version};
    req.set(http::field::host, "10.77.0.1:8080");
    return req;
}

// The operations and the result live on this stack frame and are captured by reference. This holds
// because the recording operations answer before handle_request returns.
outcome route(const web::request_type& req, std::optional<std::string> fail_with = std::nullopt) {
    recording_configurator operations;
    operations.fail_with = std::move(fail_with);
    outcome result;
    web::responder_t responder;
    responder.respond = [&result](web::response_type res) {
        result.responses.push_back(std::move(res));
    };
    responder.send_json = [&result](std::string json) { result.json.push_back(std::move(json)); };
    web::handle_request(req, operations, responder);
    result.calls = operations.calls;
    // Exactly one answer per request, whichever way it went.
    EXPECT_EQ(result.responses.size() + result.json.size(), 1U) << req.target();
    return result;
}

outcome get(std::string_view target) {
    return route(make_request(http::verb::get, target));
}

// The one response of a request that is answered at once.
web::response_type answered(const outcome& result) {
    EXPECT_EQ(result.responses.size(), 1U);
    // An empty default response lets the caller's later expectations fail instead of reading a
    // missing element.
    return result.responses.empty() ? web::response_type{} : result.responses.front();
}

void expect_text(const outcome& result, unsigned status, const std::string& body) {
    const auto res = answered(result);
    EXPECT_EQ(res.result_int(), status) << body;
    // Error replies are text/html, whatever their status.
    EXPECT_EQ(res[http::field::content_type], "text/html");
    EXPECT_EQ(res.body(), body);
}

TEST(router, only_get_and_post_are_served_and_the_method_is_echoed_as_sent) {
    // The method text is echoed as written, including an unknown one set through method_string.
    expect_text(route(make_request(http::verb::delete_, "/v1/status")), 400,
                "Invalid request-method 'DELETE'");
    expect_text(route(make_request(http::verb::head, "/")), 400, "Invalid request-method 'HEAD'");
    auto unknown = make_request(http::verb::get, "/v1/status");
    unknown.method_string("FOO");
    expect_text(route(unknown), 400, "Invalid request-method 'FOO'");

    // POST is served like GET for API paths.
    EXPECT_EQ(route(make_request(http::verb::post, "/v1/status")).calls,
              std::vector<std::string>{"status"});
}

TEST(router, every_response_carries_the_request_framing_and_the_server_name) {
    struct case_t {
        unsigned version;
        std::optional<std::string> connection;
        bool keep_alive;
        std::optional<std::string> connection_header;
    };
    // HTTP/1.1 stays open unless it sends Connection: close, and HTTP/1.0 closes unless it sends
    // Connection: keep-alive. A Connection field is sent back only when the request had one.
    const std::vector<case_t> cases{
        {11, std::nullopt, true, std::nullopt},
        {11, "close", false, "close"},
        {10, std::nullopt, false, std::nullopt},
        {10, "keep-alive", true, "keep-alive"},
    };
    for (const auto& c : cases) {
        // These targets give a file, a missing-file error and a refused target, so each kind of
        // direct response is covered.
        for (const auto* target : {"/", "/nothing", "*"}) {
            auto req = make_request(http::verb::get, target, c.version);
            if (c.connection) {
                req.set(http::field::connection, *c.connection);
            }
            const auto res = answered(route(req));
            EXPECT_EQ(res.version(), c.version);
            EXPECT_EQ(res.keep_alive(), c.keep_alive) << target;
            EXPECT_EQ(res[http::field::server], "Boost.Beast/351");
            EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
            const auto connection = res.find(http::field::connection);
            if (c.connection_header) {
                ASSERT_NE(connection, res.end());
                EXPECT_EQ(connection->value(), *c.connection_header);
            } else {
                EXPECT_EQ(connection, res.end());
            }
        }
    }
}

TEST(router, json_replies_are_200_application_json) {
    const auto req = make_request(http::verb::get, "/v1/status", 10);
    const auto res = web::json_response(req, R"({"a":1})");
    EXPECT_EQ(res.result_int(), 200U);
    EXPECT_EQ(res.version(), 10U);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::server], "Boost.Beast/351");
    // Seven is the byte length of the body.
    EXPECT_EQ(res[http::field::content_length], "7");
    EXPECT_EQ(res.body(), R"({"a":1})");
}

TEST(router, api_paths_are_compared_percent_decoded_with_the_query_ignored) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/v1/status", "status"},          {"/v1/%73tatus", "status"},
        {"/v1/status?x=..", "status"},     {"/v1/get_miners", "get_miners"},
        {"/v1/get_miners?", "get_miners"}, {"/v1/set_miners", "set_miners "},
    };
    for (const auto& [target, call] : cases) {
        const auto result = get(target);
        EXPECT_EQ(result.calls, std::vector<std::string>{call}) << target;
        EXPECT_EQ(result.json, std::vector<std::string>{"{}"}) << target;
    }
    // '+' stays '+' in the path: no API call, and no such file.
    expect_text(get("/v1/status+"), 500,
                "An error occurred: 'www/v1/status+: No such file or directory'");
}

TEST(router, set_miners_gets_the_body_of_any_method) {
    auto req = make_request(http::verb::post, "/v1/set_miners");
    req.body() = R"({"miners":[]})";
    req.prepare_payload();
    EXPECT_EQ(route(req).calls, std::vector<std::string>{R"(set_miners {"miners":[]})"});
    req.method(http::verb::get);
    EXPECT_EQ(route(req).calls, std::vector<std::string>{R"(set_miners {"miners":[]})"});
}

TEST(router, targets_not_in_origin_form_are_refused) {
    // Absolute-form, asterisk-form and a path without its leading slash are all refused.
    for (const auto* target : {"http://x/", "*", "http://10.77.0.1:8080/v1/status", "v1/status"}) {
        expect_text(get(target), 400, "URL has error");
    }
}

TEST(router, built_in_files) {
    // A doubled leading slash still finds the index page.
    for (const auto* target : {"/", "/index.html", "//index.html"}) {
        const auto res = answered(get(target));
        EXPECT_EQ(res.result_int(), 200U) << target;
        EXPECT_EQ(res[http::field::content_type], "text/html");
        EXPECT_NE(res.body().find("<title>Oremind</title>"), std::string::npos);
    }
    const auto icon = answered(get("/favicon.ico"));
    EXPECT_EQ(icon.result_int(), 200U);
    EXPECT_EQ(icon[http::field::content_type], "image/vnd.microsoft.icon");
    // Only the icon's first six bytes are compared, against a fixed header.
    EXPECT_EQ(icon.body().substr(0, 6), std::string("\0\0\1\0\3\0", 6));
}

TEST(router, file_targets_are_checked_and_looked_up_raw) {
    // A ".." anywhere in the target, even in the query, is refused before any lookup.
    expect_text(get("/a/../index.html"), 400, "Illegal request-target");
    expect_text(get("/index.html?x=.."), 400, "Illegal request-target");
    // Percent escapes are not decoded for files, so encoded dots name a file that does not exist,
    // and the 500 text shows the raw path.
    expect_text(get("/%2E%2E/index.html"), 500,
                "An error occurred: 'www/%2E%2E/index.html: No such file or directory'");
    // A trailing slash appends index.html, and a query stays part of the file name.
    expect_text(get("/v1/status/"), 500,
                "An error occurred: 'www/v1/status/index.html: No such file or directory'");
    expect_text(get("/index.html?v=1"), 500,
                "An error occurred: 'www/index.html?v=1: No such file or directory'");
    expect_text(get("/index.html/"), 500,
                "An error occurred: 'www/index.html/index.html: No such file or directory'");
    // Directories are no files.
    expect_text(get("/www"), 500, "An error occurred: 'www/www: No such file or directory'");
    expect_text(get("/index%2Ehtml"), 500,
                "An error occurred: 'www/index%2Ehtml: No such file or directory'");
}

TEST(router, an_exception_while_routing_is_a_500_with_its_text) {
    // An operation that throws becomes a 500 carrying the exception's text.
    expect_text(route(make_request(http::verb::get, "/v1/status"), "Invalid key"), 500,
                "An error occurred: 'Invalid key'");
}

TEST(router, scan_parameters) {
    const std::string plain = " plugin=[] username=[] password=[]";
    // The cases show these rules: the first network wins, and names match case-sensitively. A
    // missing port is 0, and the port reads like parse_port after percent-decoding, so %2B80 is
    // +80. A name without = yields an empty value, and parameter order does not matter.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"network=10.77.0.0", "network=[10.77.0.0] port=0" + plain},
        {"network=", "network=[] port=0" + plain},
        {"network", "network=[] port=0" + plain},
        {"network=a&network=b", "network=[a] port=0" + plain},
        {"network=10.77.0.0&port=+80", "network=[10.77.0.0] port=80" + plain},
        {"network=10.77.0.0&port=%2B80", "network=[10.77.0.0] port=80" + plain},
        {"network=10.77.0.0&port=80abc", "network=[10.77.0.0] port=80" + plain},
        {"network=10.77.0.0&port=-0", "network=[10.77.0.0] port=0" + plain},
        {"network=10.77.0.0&port=65535", "network=[10.77.0.0] port=65535" + plain},
        {"network=x&plugin=canaan_avalon&username=root&password=a%2Bb%26c%3D%20%23",
         "network=[x] port=0 plugin=[canaan_avalon] username=[root] password=[a+b&c= #]"},
        // '+' in a query value is a blank.
        {"network=x&password=a+b", "network=[x] port=0 plugin=[] username=[] password=[a b]"},
        {"password=p&network=%31%30.0.0.0&username",
         "network=[10.0.0.0] port=0 plugin=[] username=[] password=[p]"},
        {"Network=x&network=y", "network=[y] port=0" + plain},
    };
    for (const auto& [query, call] : cases) {
        EXPECT_EQ(get("/v1/scan_miners?" + query).calls,
                  std::vector<std::string>{"scan_miners " + call})
            << query;
    }

    expect_text(get("/v1/scan_miners"), 400, "Missing `network` parameter!");
    // A differently cased name does not count as network.
    expect_text(get("/v1/scan_miners?Network=x&port=1"), 400, "Missing `network` parameter!");
    for (const auto* port :
         {"70000", "x", "-1", "", "+", "65536", "4294967296", "99999999999999"}) {
        expect_text(get(std::string("/v1/scan_miners?network=10.77.0.0&port=") + port), 400,
                    "Invalid `port` parameter!");
    }
}

TEST(router, port_text_reads_like_strtoul) {
    // Leading whitespace and one sign are skipped, digits are read up to the first other
    // character, and the value must fit in 16 bits. -0 gives 0, but any other negative is refused
    // rather than wrapped. Values past 32 or 64 bits are refused as well.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases{
        {"0", 0},
        {"80", 80},
        {" 80", 80},
        {"\t\n 80", 80},
        {"+80", 80},
        {"80abc", 80},
        {"0080", 80},
        {"65535", 65535},
        {"-0", 0},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"-65535", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"- 1", std::nullopt},
        {"x80", std::nullopt},
        {"4294967295", std::nullopt},
        {"4294967296", std::nullopt},
        {"18446744073709551617", std::nullopt},
    };
    for (const auto& [text, port] : cases) {
        EXPECT_EQ(web::parse_port(text), port) << '"' << text << '"';
    }
}

TEST(router, cross_site_requests_are_refused_after_the_method_check) {
    auto req = make_request(http::verb::post, "/v1/set_miners");
    req.body() = R"({"miners":[]})";
    req.prepare_payload();

    req.set(http::field::origin, "http://attacker.invalid");
    expect_text(route(req), 403, "Cross-origin request refused");
    req.set(http::field::origin, "null");
    expect_text(route(req), 403, "Cross-origin request refused");
    req.set(http::field::origin, "https://10.77.0.1:8080");
    expect_text(route(req), 403, "Cross-origin request refused");

    req.set(http::field::origin, "http://10.77.0.1:8080");
    EXPECT_EQ(route(req).calls.size(), 1U);
    req.set(http::field::origin, "HTTP://10.77.0.1:8080");
    EXPECT_EQ(route(req).calls.size(), 1U);
    // A request with no Origin at all passes.
    req.erase(http::field::origin);
    EXPECT_EQ(route(req).calls.size(), 1U);

    // Without a Host header nothing is the page's own origin.
    req.erase(http::field::host);
    req.set(http::field::origin, "http://10.77.0.1:8080");
    // An absent Host passes the host check here, but it fails the origin check.
    expect_text(route(req), 403, "Cross-origin request refused");

    // The method is checked first.
    req.method(http::verb::put);
    expect_text(route(req), 400, "Invalid request-method 'PUT'");
}

TEST(router, requests_for_a_foreign_host_are_refused_and_reach_no_operation) {
    for (const auto* target : {"/v1/get_miners", "/v1/set_miners", "/"}) {
        for (const auto* host : {"evil.example:8080", "localhost.evil.example", ""}) {
            // The Origin matches the Host, so only the host check can refuse. An empty Host value
            // is refused, unlike an absent one.
            auto req = make_request(http::verb::post, target);
            req.set(http::field::host, host);
            // The page of the rebound name is same-origin to itself.
            req.set(http::field::origin, std::string("http://") + host);
            const auto result = route(req);
            expect_text(result, 403, "Request for a foreign host refused");
            EXPECT_TRUE(result.calls.empty()) << host;
        }
    }

    // Every Host field counts.
    auto twice = make_request(http::verb::get, "/v1/get_miners");
    // insert adds a second Host field after the accepted one rather than replacing it.
    twice.insert(http::field::host, "evil.example");
    expect_text(route(twice), 403, "Request for a foreign host refused");

    // This machine's own name, and no Host at all (HTTP/1.0), are served.
    for (const auto& host : {web::machine_name(), web::machine_name() + ".local:8080",
                             std::string("localhost:8080"), std::string("[::1]:8080")}) {
        auto req = make_request(http::verb::get, "/v1/get_miners");
        req.set(http::field::host, host);
        EXPECT_EQ(route(req).calls, std::vector<std::string>{"get_miners"}) << host;
    }
    auto bare = make_request(http::verb::get, "/v1/get_miners", 10);
    bare.erase(http::field::host);
    EXPECT_EQ(route(bare).calls, std::vector<std::string>{"get_miners"});

    // The method is checked first.
    auto put = make_request(http::verb::put, "/v1/get_miners");
    put.set(http::field::host, "evil.example");
    expect_text(route(put), 400, "Invalid request-method 'PUT'");
}

// The refusal is logged at debug with the request's target, but never a
// scan's password: every parameter the scan would read as the password is
// masked, and so is a query that does not parse.
TEST(router, a_refused_request_logs_its_target_without_a_password) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/v1/get_miners", "/v1/get_miners"},
        {"/v1/scan_miners?network=10.0.0.0&plugin=x&username=root&password=s3cret&port=1",
         "/v1/scan_miners?network=10.0.0.0&plugin=x&username=root&password=***&port=1"},
        {"/v1/scan_miners?pass%77ord=s3cret&password&password=s3cret+2&password=&Password=p",
         "/v1/scan_miners?pass%77ord=***&password=***&password=***&password=***&Password=p"},
        {"/v1/scan_miners?network=10.0.0.0&password=s3cret%", "/v1/scan_miners?***"},
        {"/v1/scan_miners?password=s3cret#x", "/v1/scan_miners?***"},
    };
    for (const auto& [target, logged] : cases) {
        auto req = make_request(http::verb::get, target);
        req.set(http::field::host, "evil.example");
        // The capture is made per case, so each case checks only its own log lines.
        const test_support::log_capture log;
        expect_text(route(req), 403, "Request for a foreign host refused");
        EXPECT_TRUE(log.contains(
            "[debug] Request for the foreign host 'evil.example' refused: GET " + logged + "\n"))
            << log.text();
        EXPECT_FALSE(log.contains("s3cret")) << target;
    }
}

TEST(router, mime_types_by_extension) {
    // The extension after the last dot decides, compared case-insensitively. Anything after the
    // extension, a trailing dot, no extension or an unknown one gives application/text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"www/index.html", "text/html"},
        {"a.HTM", "text/html"},
        {"a.css", "text/css"},
        {"a.js", "application/javascript"},
        {"a.json", "application/json"},
        {"a.png", "image/png"},
        {"a.jpe", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.jpg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.bmp", "image/bmp"},
        {"www/favicon.ico", "image/vnd.microsoft.icon"},
        {"www/index.html?v=1", "application/text"},
        {"a.txt", "application/text"},
        {"noextension", "application/text"},
        {"a.html.", "application/text"},
        {"", "application/text"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(web::mime_type(path), type) << path;
    }
}

// One trailing slash of the base is dropped before joining, so a doubled one keeps the other. An
// empty base returns the path unchanged.
TEST(router, path_cat_joins_with_one_slash) {
    EXPECT_EQ(web::path_cat("", "/a"), "/a");
    EXPECT_EQ(web::path_cat("www", "/a"), "www/a");
    EXPECT_EQ(web::path_cat("www/", "/a"), "www/a");
    EXPECT_EQ(web::path_cat("www//", "/a"), "www//a");
    EXPECT_EQ(web::path_cat("www", "/"), "www/");
}

} // namespace
