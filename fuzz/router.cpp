// The web server's request path: bytes through Beast's request parser with
// the connection's limits, then the router with a configurator that answers
// at once. Every request that parses gets exactly one response, and the
// response can be written out.
#include "web/router.hpp"
#include "support/fuzz_support.hpp"
#include "web/data.hpp"
#include "web/http_connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http = boost::beast::http;

namespace {

// Answers every operation at once; the miner list goes through the real
// decoder, as the service's own configurator does first.
class answering_configurator final : public web::configurator {
public:
    void status(const reply& done) override { done("{}"); }
    void get_miners(const reply& done) override { done(R"({"miners":[]})"); }
    void set_miners(const std::string& body, const reply& done) override {
        done(web::data::decode_miners(body)
                 ? web::data::success_reply()
                 : web::data::error_reply("Failed to parse miners data!"));
    }
    void scan_miners(const std::string& network, std::uint16_t /*port*/, const std::string& plugin,
                     const std::string& username, const std::string& password,
                     const reply& done) override {
        FUZZ_CHECK(network.size() + plugin.size() + username.size() + password.size() < 2 * 8192);
        done(R"({"miners":[]})");
    }
};

// Serialises the whole response as the connection would write it.
std::size_t written_size(web::response_type& response) {
    http::serializer<false, http::string_body> serializer(response);
    std::size_t total = 0;
    boost::beast::error_code ec;
    while (!serializer.is_done()) {
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            const auto size = boost::asio::buffer_size(buffers);
            total += size;
            serializer.consume(size);
        });
        FUZZ_CHECK(!ec);
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    answering_configurator operations;
    boost::asio::const_buffer input(data, size);
    // Requests back to back, as on a keep-alive connection.
    while (input.size() > 0) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(web::http_connection::header_limit);
        parser.body_limit(web::http_connection::body_limit);
        parser.eager(true);
        boost::beast::error_code ec;
        const auto used = parser.put(input, ec);
        if (ec || !parser.is_done()) {
            return 0; // malformed, over a limit, or cut short: no response
        }
        input += used;

        const auto request = parser.release();
        int answers = 0;
        web::responder_t responder;
        std::optional<web::response_type> response;
        responder.respond = [&](web::response_type made) {
            ++answers;
            response = std::move(made);
        };
        responder.send_json = [&](std::string json) {
            ++answers;
            response = web::json_response(request, std::move(json));
        };
        web::handle_request(request, operations, responder);
        FUZZ_CHECK(answers == 1);
        FUZZ_CHECK(response->keep_alive() == request.keep_alive());
        FUZZ_CHECK(written_size(*response) > 0);
    }
    return 0;
}
