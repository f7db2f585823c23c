/*
 * Tests the fake HTTP server from outside, over real loopback TCP. A `raw_peer` writes request
 * bytes and reads responses with blocking Boost.Asio calls. MD5 from OpenSSL builds the same
 * Digest answers a client would send. The tests check the challenge and answer on one kept-alive
 * connection, requests split or pipelined across writes, the 400-and-close path and the mode
 * names, then read the fake's connection records.
 */
#include "fakes/fake_http_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A raw HTTP peer of the fake: writes bytes, reads one response by its
// Content-Length.
class raw_peer {
public:
    // The connect is blocking and the `io_context` is never run; every operation in this class is
    // synchronous.
    explicit raw_peer(const fakes::fake_http_server& server)
        : socket_(io_) {
        socket_.connect({asio::ip::make_address(server.address()), server.port()});
    }

    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    std::string response() {
        // read_until may pull bytes past the blank line into `buffer_`; `head_size` counts up to
        // and including the "\r\n\r\n".
        const auto head_size = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n");
        const auto head = buffer_.substr(0, head_size);
        const auto at = head.find("Content-Length: ");
        EXPECT_NE(at, std::string::npos) << head;
        // The 16 skips the 16 characters of "Content-Length: ", and stoul stops at the following
        // "\r". When the field is missing, the failed expectation is reported and the length is
        // taken as 0.
        const auto length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        // Reads only the shortfall. For example, with a 60-byte head, a length of 5 and 62 bytes
        // already buffered, it reads exactly 3 more.
        if (buffer_.size() < head_size + length) {
            asio::read(socket_, asio::dynamic_buffer(buffer_),
                       asio::transfer_exactly(head_size + length - buffer_.size()));
        }
        auto whole = buffer_.substr(0, head_size + length);
        // Only this response is erased, so bytes of a pipelined next response stay for the next
        // call; the body-completion test reads two responses this way.
        buffer_.erase(0, head_size + length);
        return whole;
    }

    // Reads until the peer ends the stream; asio::error::eof means the fake closed the connection
    // cleanly.
    boost::system::error_code read_end() {
        boost::system::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(buffer_), ec);
        return ec;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    std::string buffer_;
};

// Lower-case hex of the digest, as Digest fields carry it; for MD5 `size` comes back as 16, which
// gives 32 characters.
std::string md5(const std::string& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

// The exact bytes of the default challenge: the realm and nonce are the defaults of
// `http_challenge_t`, and there is no body.
const std::string challenge = "HTTP/1.1 401 Unauthorized\r\n"
                              "WWW-Authenticate: Digest realm=\"fake-realm\", nonce=\"n0nce1\", "
                              "qop=\"auth\"\r\n"
                              "Content-Length: 0\r\n\r\n";

TEST(fake_http_server_test, challenges_then_accepts_a_qop_answer_on_the_same_connection) {
    fakes::fake_http_server server;
    server.set_page("/index", "hello");
    raw_peer peer{server};

    peer.send("GET /index HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(peer.response(), challenge);

    // The form browsers send, with qop, nc and cnonce.
    const auto ha1 = md5("root:fake-realm:root");
    // HA2 joins the method and the URI of the request line; the final answer chains HA1, nonce,
    // nc, cnonce, qop and HA2 with colons.
    const auto ha2 = md5("GET:/index");
    const auto answer = md5(ha1 + ":n0nce1:00000001:c0ffee:auth:" + ha2);
    const std::string authorized =
        "GET /index HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username=\"root\", "
        "realm=\"fake-realm\", nonce=\"n0nce1\", uri=\"/index\", qop=auth, nc=00000001, "
        "cnonce=\"c0ffee\", response=\"" +
        answer + "\"\r\n\r\n";
    peer.send(authorized);
    EXPECT_EQ(peer.response(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");

    // A wrong answer is challenged again, on the same connection.
    peer.send("GET /index HTTP/1.1\r\nAuthorization: Digest username=\"root\", "
              "realm=\"fake-realm\", nonce=\"n0nce1\", uri=\"/index\", response=\"00\"\r\n\r\n");
    // This answer has no qop and the response "00" cannot match, so the fake must answer with the
    // challenge again.
    EXPECT_EQ(peer.response(), challenge);

    // The records are filled on the fake's thread, so wait for all three requests before reading
    // them.
    ASSERT_TRUE(server.wait_for_requests(3, 5s));
    const auto records = server.connections();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].requests.size(), 3u);
    // `raw` keeps the whole request byte for byte, including the Authorization line.
    EXPECT_EQ(records[0].requests[1].raw, authorized);
    EXPECT_EQ(records[0].requests[1].status, 200);
}

TEST(fake_http_server_test, answers_only_once_the_body_is_complete) {
    fakes::fake_http_server server;
    server.set_mode(fakes::http_mode::no_challenge);
    server.set_page("/post", "done");
    raw_peer peer{server};

    // Content-Length announces 10 bytes but only 5 are sent, so the fake must hold the request
    // unanswered.
    peer.send("POST /post HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    // Waiting until the five bytes are seen makes the empty-requests check below about a held
    // request rather than one not yet read.
    ASSERT_TRUE(server.wait_until(
        [](const auto& records) {
            return !records.empty() && records[0].received.find("01234") != std::string::npos;
        },
        5s));
    EXPECT_TRUE(server.connections()[0].requests.empty());

    // The rest of the body and a second request in one write.
    peer.send("56789GET /post HTTP/1.1\r\n\r\n");
    EXPECT_NE(peer.response().find("\r\n\r\ndone"), std::string::npos);
    EXPECT_NE(peer.response().find("\r\n\r\ndone"), std::string::npos);
    const auto records = server.connections();
    ASSERT_EQ(records[0].requests.size(), 2u);
    EXPECT_EQ(records[0].requests[0].body, "0123456789");
    EXPECT_EQ(records[0].requests[1].method, "GET");
}

TEST(fake_http_server_test, malformed_request_gets_400_and_the_connection_ends) {
    fakes::fake_http_server server;
    raw_peer peer{server};
    peer.send("nonsense\r\n\r\n");
    // 24 is the length of "HTTP/1.1 400 Bad Request".
    EXPECT_EQ(peer.response().substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(peer.read_end(), asio::error::eof);
}

TEST(fake_http_server_test, mode_names_round_trip) {
    // The names are the enumerators' names, so a name must come back unchanged from `to_string`.
    for (const auto name : {"digest", "silent", "huge_body_length", "challenge_then_stall"}) {
        const auto mode = fakes::http_mode_from_string(name);
        ASSERT_TRUE(mode) << name;
        EXPECT_EQ(fakes::to_string(*mode), name);
    }
    EXPECT_FALSE(fakes::http_mode_from_string("nope"));
}

} // namespace
