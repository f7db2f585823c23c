/*
 * Exercises web::start_accept end to end over real TCP. A fixture registers fake services, opens a
 * listener on a free loopback port and runs the service loop on four threads. Meanwhile a client
 * on the test's own thread writes raw HTTP bytes and reads the replies, with every wait bounded.
 * The tests cover keep-alive and pipelining, Connection handling for HTTP/1.0 and 1.1, size
 * limits, idle and per-request deadlines, bind failures and many concurrent clients. Deadlines are
 * set through listener_settings_t brace lists and tested with slow_store, which delays the
 * settings answer past a chosen deadline.
 */
#include "web/listener.hpp"

#include "fake_services.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using response_t = http::response<http::string_body>;

// The configuration store of the fakes, answering `settings` only after a
// delay: a configurator operation that outlives the request's deadline.
class slow_store final : public config::manager {
public:
    slow_store(asio::io_context& io_context, std::shared_ptr<web_test::fake_store> inner,
               std::chrono::milliseconds delay)
        : io_context_(io_context)
        , inner_(std::move(inner))
        , delay_(delay) {}

    // Every operation except settings goes straight to the wrapped fake store.
    void start(const std::function<void(const boost::system::error_code&)>& done) override {
        inner_->start(done);
    }
    void stop(const std::function<void()>& done) override { inner_->stop(done); }
    void
    params(std::function<void(std::shared_ptr<const data::config::params>)> callback) override {
        inner_->params(std::move(callback));
    }
    void
    settings(std::function<void(std::shared_ptr<const data::config::settings>)> callback) override {
        // The timer is kept alive by its own handler's capture. The handler copies the inner store
        // and the callback and holds no pointer to this object, so set_store may drop the slow
        // store while a wait is pending. The wait's error code is ignored, and the answer is
        // forwarded either way.
        auto timer = std::make_shared<asio::steady_timer>(io_context_, delay_);
        timer->async_wait([timer, inner = inner_, callback](const boost::system::error_code&) {
            inner->settings(callback);
        });
    }
    void set_settings(std::shared_ptr<data::config::settings> settings,
                      std::function<void(const boost::system::error_code&)> done) override {
        inner_->set_settings(std::move(settings), std::move(done));
    }
    void set_settings(std::shared_ptr<data::config::settings> settings) override {
        inner_->set_settings(std::move(settings));
    }
    void unsubscribe(std::weak_ptr<config::subscriber> subscriber) override {
        inner_->unsubscribe(std::move(subscriber));
    }
    void subscribe(std::weak_ptr<config::subscriber> subscriber) override {
        inner_->subscribe(std::move(subscriber));
    }

private:
    asio::io_context& io_context_;
    std::shared_ptr<web_test::fake_store> inner_;
    std::chrono::milliseconds delay_;
};

// A client on its own event loop, run by the test's thread: every wait has a
// bound, so a server that never answers fails the test instead of hanging it.
class client {
public:
    // A blocking connect needs no running loop; the loop only runs inside wait.
    explicit client(const tcp::endpoint& server) { socket_.connect(server); }

    void send(const std::string& bytes) {
        // Errors are swallowed because the trickle test keeps writing after the server may have
        // closed. The end of the connection is then reported by the next read instead of by an
        // exception.
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    // The next response; none when the connection ends or `timeout` passes.
    std::optional<response_t> response(std::chrono::milliseconds timeout = 5s) {
        response_t res;
        std::optional<boost::system::error_code> result;
        // buffer_ outlives the call, so any bytes of a following pipelined response read along
        // with this one stay in it for the next call.
        http::async_read(
            socket_, buffer_, res,
            [&result](const boost::system::error_code& ec, std::size_t) { result = ec; });
        wait(result, timeout);
        // An empty result means the timeout passed; a set error code means the connection ended or
        // failed.
        if (!result || *result) {
            return std::nullopt;
        }
        return res;
    }

    // after counts from the start of until_closed, not from the connect or the last send.
    struct end_t {
        std::string bytes;   // whatever arrived before the end
        bool closed = false; // false: `timeout` passed first
        std::chrono::milliseconds after{0};
    };

    // Reads until the server ends the connection (EOF or reset).
    end_t until_closed(std::chrono::milliseconds timeout = 5s) {
        end_t end;
        const auto start = std::chrono::steady_clock::now();
        // Bytes left in buffer_ by an earlier response read count as having arrived before the
        // end, so an unexpected extra response still shows up in bytes.
        end.bytes.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        std::string rest;
        std::optional<boost::system::error_code> result;
        // With an unbounded dynamic buffer, this read completes only when the connection ends or
        // fails, and it collects everything sent until then.
        asio::async_read(
            socket_, asio::dynamic_buffer(rest),
            [&result](const boost::system::error_code& ec, std::size_t) { result = ec; });
        wait(result, timeout);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        end.bytes += rest;
        // Only EOF or a reset counts as closed. A timeout leaves result empty, so closed is false.
        end.closed =
            result && (*result == asio::error::eof || *result == asio::error::connection_reset);
        return end;
    }

private:
    // The loop is restarted because an earlier run returned once it ran out of work. If the
    // handler has not run by the timeout, the socket is cancelled and the loop is run to
    // completion, so the aborted handler fires now. That handler writes through references to the
    // caller's locals and must not run after they are gone. Resetting result afterwards makes the
    // timeout look like no result at all.
    void wait(std::optional<boost::system::error_code>& result, std::chrono::milliseconds timeout) {
        io_.restart();
        io_.run_for(timeout);
        if (!result) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
            result.reset();
        }
    }

    // io_ is declared before socket_, so the socket is built on a live context and destroyed
    // before it.
    asio::io_context io_;
    tcp::socket socket_{io_};
    boost::beast::flat_buffer buffer_;
};

// Builds the bytes of a GET with a loopback Host that the host check accepts. extra must end each
// of its header lines with CRLF, and the final CRLF closes the header block.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Content-Length matches the body, so the server reads exactly the body and a following pipelined
// request starts right after it.
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The service's event loop on four threads, the fakes in the registry and
// one listener on a free loopback port.
class server : public ::testing::Test {
protected:
    // Each registry entry is a factory. The configuration entry calls store() on every lookup, so
    // a store swapped in by set_store is seen by lookups made afterwards.
    server() {
        registry_.add<asio::io_context&>(service_type::io_context,
                                         [this]() -> asio::io_context& { return io_; });
        registry_.add<std::shared_ptr<config::manager>>(service_type::config_manager,
                                                        [this] { return store(); });
        registry_.add<std::shared_ptr<plugin::manager>>(service_type::plugin_manager,
                                                        [this] { return plugins_; });
        registry_.add<std::shared_ptr<miner::manager>>(service_type::miner_manager,
                                                       [this] { return miners_; });
    }

    // The destructor body runs before any member is destroyed, so the loop is stopped while the
    // fakes and the registry still exist.
    ~server() override { loop_.stop(); }

    tcp::endpoint listen(web::listener_settings_t settings = {}) {
        // Port 0 asks the system for a free port. The returned endpoint carries the port chosen
        // and is kept for tests that connect more than one client.
        endpoint_ = web::start_accept(registry_, "127.0.0.1", 0, settings);
        return endpoint_;
    }

    std::shared_ptr<config::manager> store() {
        // The mutex guards store_ because the loop's four threads may read it while the test
        // thread replaces it.
        const std::lock_guard lock(store_mutex_);
        return store_;
    }
    void set_store(std::shared_ptr<config::manager> store) {
        const std::lock_guard lock(store_mutex_);
        store_ = std::move(store);
    }

    // Declaration order matters: io_ binds to loop_'s context, the fakes are built on io_, and
    // store_ starts as fake_store_. Each must therefore follow what it uses.
    test_support::io_threads loop_{4};
    asio::io_context& io_ = loop_.io();
    service_provider<service_type> registry_;
    std::shared_ptr<web_test::fake_store> fake_store_ = std::make_shared<web_test::fake_store>(io_);
    std::mutex store_mutex_;
    std::shared_ptr<config::manager> store_ = fake_store_;
    std::shared_ptr<web_test::fake_plugins> plugins_ = std::make_shared<web_test::fake_plugins>();
    std::shared_ptr<web_test::fake_miners> miners_ = std::make_shared<web_test::fake_miners>(io_);
    tcp::endpoint endpoint_;
};

// Only a prefix of the status reply is fixed. Tests check that the body starts with it and leave
// the rest unchecked.
const std::string status_reply = R"({"version":"1.0.0","plugins":["alpha","beta"],"networks":[)";

TEST_F(server, answers_the_api_and_the_files) {
    client c(listen());
    c.send(get("/v1/status"));
    auto res = c.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200U);
    EXPECT_EQ((*res)[http::field::server], "Boost.Beast/351");
    EXPECT_EQ((*res)[http::field::content_type], "application/json");
    EXPECT_EQ(res->body().rfind(status_reply, 0), 0U) << res->body();

    // The same connection serves a second request, since HTTP/1.1 keeps it open by default.
    c.send(get("/"));
    res = c.response();
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)[http::field::content_type], "text/html");
    EXPECT_NE(res->body().find("<title>Oremind</title>"), std::string::npos);
}

TEST_F(server, pipelined_requests_are_answered_in_order) {
    client c(listen());
    // Three requests go out in one write, and the answers must come back in the order sent. The
    // third answer carries the parse error for its non-JSON body.
    c.send(get("/v1/status") + get("/favicon.ico") + post("/v1/set_miners", "nonsense"));
    const auto first = c.response();
    const auto second = c.response();
    const auto third = c.response();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ((*first)[http::field::content_type], "application/json");
    EXPECT_EQ((*second)[http::field::content_type], "image/vnd.microsoft.icon");
    EXPECT_EQ(third->body(), R"({ "error": true, "message": "Failed to parse miners data!" })");
}

TEST_F(server, connection_close_and_http_1_0_end_the_connection_after_the_response) {
    listen();
    {
        client c(endpoint_);
        // The second request is never read.
        c.send(get("/", "Connection: close\r\n") + get("/"));
        const auto res = c.response();
        ASSERT_TRUE(res);
        EXPECT_EQ((*res)[http::field::connection], "close");
        const auto end = c.until_closed();
        EXPECT_TRUE(end.closed);
        EXPECT_EQ(end.bytes, "");
    }
    {
        client c(endpoint_);
        // HTTP/1.0 without keep-alive closes after the answer, and the response adds no Connection
        // field.
        c.send("GET / HTTP/1.0\r\n\r\n");
        const auto res = c.response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->version(), 10U);
        EXPECT_EQ(res->find(http::field::connection), res->end());
        EXPECT_TRUE(c.until_closed().closed);
    }
    {
        client c(endpoint_);
        // An explicit keep-alive in HTTP/1.0 is echoed, and the connection stays usable for a
        // second request.
        c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto res = c.response();
        ASSERT_TRUE(res);
        EXPECT_EQ((*res)[http::field::connection], "keep-alive");
        c.send("GET /favicon.ico HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        res = c.response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200U);
    }
}

TEST_F(server, requests_over_the_limits_end_the_connection_without_a_response) {
    listen();
    // Each request exceeds a limit or does not parse: a 9000-byte header line, a declared body of
    // 1048577 bytes (one more than the 1048576 accepted below), and a line that is not HTTP. For
    // each, the server closes without writing anything.
    const std::vector<std::string> requests{
        get("/", "X-Long: " + std::string(9000, 'a') + "\r\n"),
        "POST /v1/set_miners HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
        "NOT HTTP\r\n\r\n",
    };
    for (const auto& request : requests) {
        client c(endpoint_);
        c.send(request);
        const auto end = c.until_closed();
        EXPECT_TRUE(end.closed) << request.substr(0, 60);
        EXPECT_EQ(end.bytes, "") << request.substr(0, 60);
    }
    // A body of exactly the limit is read and answered.
    client c(endpoint_);
    c.send(post("/v1/set_miners", std::string(1048576, ' ')));
    const auto res = c.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), R"({ "error": true, "message": "Failed to parse miners data!" })");
}

TEST_F(server, an_idle_client_is_closed_at_the_idle_limit_without_a_response) {
    // Here the third value, 200 ms, is the idle limit being measured. Requiring at least 150 ms
    // leaves room for timer slack while still telling the idle close from a prompt one.
    listen({30s, 100ms, 200ms});
    {
        // Connected, nothing sent.
        client c(endpoint_);
        const auto end = c.until_closed(3s);
        EXPECT_TRUE(end.closed);
        EXPECT_EQ(end.bytes, "");
        EXPECT_GE(end.after, 150ms);
    }
    {
        // Kept alive after an answer, nothing more sent.
        client c(endpoint_);
        c.send(get("/v1/status"));
        ASSERT_TRUE(c.response());
        const auto end = c.until_closed(3s);
        EXPECT_TRUE(end.closed);
        EXPECT_EQ(end.bytes, "");
        EXPECT_GE(end.after, 150ms);
    }
}

// The page's browser keeps its connection open between the operator's
// clicks: the time spent on the form is not taken from the next request.
TEST_F(server, a_request_after_an_idle_gap_gets_its_whole_deadline) {
    set_store(std::make_shared<slow_store>(io_, fake_store_, 1200ms));
    // A 2000 ms deadline against a settings answer that takes 1200 ms, so each request alone fits.
    client c(listen({2000ms, 100ms, 5s}));
    c.send(get("/v1/status"));
    ASSERT_TRUE(c.response());
    // Counted from the end of the first answer, the deadline would pass
    // 600 ms before the second answer is ready.
    std::this_thread::sleep_for(1400ms);
    c.send(get("/v1/status"));
    const auto res = c.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body().rfind(status_reply, 0), 0U);
}

TEST_F(server, the_deadline_is_not_renewed_while_a_request_trickles_in) {
    // A 300 ms deadline. The header lines trickle in every 50 ms for 12 rounds, 600 ms in all, and
    // never finish because no blank line is sent.
    client c(listen({300ms, 100ms}));
    c.send("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(50ms);
        c.send("X-Slow: yes\r\n");
    }
    const auto end = c.until_closed(3s);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.bytes, "");
    // Closed at the deadline, long before the 600 ms of trickling ended: a
    // deadline renewed per read would close it only 300 ms after the last byte.
    EXPECT_LT(end.after, 150ms);
}

TEST_F(server, an_answer_later_than_the_deadline_is_not_delivered) {
    // The settings answer takes 600 ms against a 200 ms deadline, so the connection is closed with
    // nothing written.
    set_store(std::make_shared<slow_store>(io_, fake_store_, 600ms));
    client c(listen({200ms, 100ms}));
    c.send(get("/v1/status"));
    const auto end = c.until_closed(3s);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.bytes, "");

    // Within the deadline the same answer arrives.
    set_store(std::make_shared<slow_store>(io_, fake_store_, 50ms));
    client d(endpoint_);
    d.send(get("/v1/status"));
    const auto res = d.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body().rfind(status_reply, 0), 0U);
}

TEST_F(server, a_listener_that_cannot_be_made_throws) {
    // Neither a host name nor an empty text is accepted as a listen address; both throw instead of
    // binding.
    EXPECT_THROW(web::start_accept(registry_, "localhost", 0), boost::system::system_error);
    EXPECT_THROW(web::start_accept(registry_, "", 0), boost::system::system_error);
    listen();
    // Binding the port the first listener already holds throws too.
    EXPECT_THROW(web::start_accept(registry_, "127.0.0.1", endpoint_.port()),
                 boost::system::system_error);
    // The first listener still serves.
    client c(endpoint_);
    c.send(get("/favicon.ico"));
    EXPECT_TRUE(c.response());
}

// Many clients at once, each with pipelined and keep-alive requests, while
// set_miners restarts the devices that get_miners lists: for the thread
// sanitizer run.
TEST_F(server, parallel_clients) {
    // Three devices for get_miners to list and for set_miners to restart.
    for (int i = 0; i < 3; ++i) {
        auto device = std::make_shared<web_test::fake_device>(
            data::device::metadata_t{"alpha", "127.0.0.1", static_cast<std::uint16_t>(4028 + i),
                                     "u", "p"},
            std::nullopt);
        miners_->list.push_back(device);
    }
    listen();
    const std::vector<std::string> requests{
        get("/v1/status") + get("/v1/get_miners"),
        post(
            "/v1/set_miners",
            R"({"miners":[{"plugin":"alpha","ip":"10.0.0.1","port":1,"username":"","password":""}]})") +
            get("/v1/get_miners"),
        get("/") + get("/favicon.ico"),
        // A network no interface has: nothing is pinged.
        get("/v1/scan_miners?network=none&plugin=alpha"),
    };
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    // Eight threads run five rounds each, each thread on one keep-alive connection. Round r of
    // thread i sends requests[(i + r) % 4].
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            client c(endpoint_);
            for (int round = 0; round < 5; ++round) {
                const auto& request =
                    requests[static_cast<std::size_t>(i + round) % requests.size()];
                c.send(request);
                // A second HTTP/1.1 in the bytes marks a pipelined pair, which gets two responses;
                // the scan request alone gets one.
                const int expected =
                    request.find("HTTP/1.1", request.find("HTTP/1.1") + 1) == std::string::npos ? 1
                                                                                                : 2;
                for (int n = 0; n < expected; ++n) {
                    const auto res = c.response(10s);
                    // Anything but a 200, including a timeout, counts as a failure.
                    if (res && res->result_int() == 200U) {
                        ++answered;
                    } else {
                        ++failed;
                    }
                }
            }
        });
    }
    for (auto& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0);
    // Worked count: five consecutive indices cover all four requests once, giving 2+2+2+1 = 7
    // answers, plus a repeat of index i % 4. Over threads 0 to 7 the repeats give 2+2+2+1 twice,
    // which is 14, so the total is 8 × 7 + 14 = 70.
    EXPECT_EQ(answered.load(), 70);
    // A restart count above zero shows that set_miners reached the listed devices.
    EXPECT_GT(miners_->restarts.load(), 0);
}

} // namespace
