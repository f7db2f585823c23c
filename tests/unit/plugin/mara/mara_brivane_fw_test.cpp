// The MARA firmware plugin on the real wire: a fake REST interface with HTTP
// Digest on loopback, on whatever port it got.
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_tcp_miner.hpp"
#include "om_error.hpp"
#include "plugin/manager_impl.hpp"
#include "plugin/plugins/mara/mara_brivane_fw.hpp"
#include "support/completion.hpp"
#include "support/fixtures.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "support/poll_once.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The pages a poll fetches, in order; fake_rest serves each one from its fixture file.
const std::vector<std::string> poll_pages = {"brief", "overview", "hashboards",
                                             "pools", "fans",     "locate_miner"};

std::string target(const std::string& page) {
    return "/vorkam/v1/" + page;
}

// The REST interface of a healthy miner that wants admin/pw, realm "mara".
std::unique_ptr<fakes::fake_http_server> fake_rest() {
    // The fixed nonce and realm make the Digest response the plugin computes repeatable, so a test
    // can compare it with a known value.
    fakes::http_server_options_t options;
    options.credentials = {"admin", "pw"};
    options.challenge.realm = "mara";
    options.challenge.nonce = "abc123";
    auto web = std::make_unique<fakes::fake_http_server>(options);
    for (const auto& page : poll_pages) {
        web->set_page(target(page), test_support::fixture("mara/" + page + ".json"),
                      "application/json");
    }
    // The reboot POST goes to this target; it answers with plain text, not JSON.
    web->set_page(target("maintenance"), "ok");
    return web;
}

class mara_plugin : public ::testing::Test {
protected:
    // Stops the fake server and then the I/O threads, in the destructor body before any member is
    // destroyed.
    ~mara_plugin() override {
        web_->stop();
        loop_.stop();
    }

    // Each call makes a new plugin aimed at the given port with the credentials fake_rest wants;
    // given the refused port, it yields a plugin that cannot connect.
    std::shared_ptr<plugin::mara_brivane_fw> make_plugin(std::uint16_t port) {
        // The product's request deadline: a shorter one cancels requests of a
        // sanitizer build on a busy machine.
        auto p = std::make_shared<plugin::mara_brivane_fw>(io_, 1h);
        p->configure({"127.0.0.1", port}, {"admin", "pw"});
        return p;
    }

    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
    std::unique_ptr<fakes::fake_http_server> web_ = fake_rest();
};

// Each page is fetched on its own connection with two GETs: the first is answered 401 with the
// Digest challenge, and the second carries the credentials and gets 200.
TEST_F(mara_plugin, a_poll_gets_six_pages_in_order_each_on_its_own_connection) {
    const test_support::log_capture log;
    const auto [status, ec] = test_support::poll_once(make_plugin(web_->port()));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status.firmware, "1.2.3");
    // Each running sum of board power is cut to whole watts: 1500.9 gives 1500, then 1500 plus
    // 1499.6 gives 2999.
    EXPECT_EQ(status.power, 2999u);

    const auto connections = web_->connections();
    ASSERT_EQ(connections.size(), poll_pages.size());
    for (std::size_t i = 0; i < poll_pages.size(); ++i) {
        const auto& sent = connections[i].requests;
        ASSERT_EQ(sent.size(), 2u) << poll_pages[i];
        for (const auto& request : sent) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.target, target(poll_pages[i]));
            EXPECT_EQ(request.body, "");
        }
        EXPECT_EQ(sent[0].status, 401);
        EXPECT_EQ(sent[1].status, 200);
    }
    // The first request of a connection carries no authorization header and no body.
    EXPECT_EQ(connections[0].requests[0].raw,
              "GET /vorkam/v1/brief HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "User-Agent: Boost.Beast/351\r\nContent-Type: text/plain\r\n\r\n");
    // The retried request must carry the Digest response computed from the fixed realm, nonce and
    // credentials.
    EXPECT_NE(connections[0].requests[1].raw.find("response=\"48cfd92d1d9288989051ad207fcb4576\""),
              std::string::npos);
    // A successful poll logs the address it reads from and logs no error.
    EXPECT_TRUE(log.contains("[info] Retrieving data from mara_brivane_fw 127.0.0.1:" +
                             std::to_string(web_->port())));
    EXPECT_FALSE(log.contains("[error]")) << log.text();
}

// Each row breaks one page of a fresh server, and the poll stops at that page, so the connection
// count is the page's place in the order: 1 for brief through 6 for locate_miner.
TEST_F(mara_plugin, the_first_failure_ends_the_poll) {
    struct row {
        const char* name;
        std::function<void(fakes::fake_http_server&)> setup;
        boost::system::error_code expected;
        std::size_t connections;
    };
    // Invalid JSON or the wrong shape gives plugin_request_response, while the missing fans page
    // gives the generic error instead.
    const auto unusable = om::make_error_code(om::errc::plugin_request_response);
    const std::vector<row> table = {
        {"brief is an array", [](auto& w) { w.set_page(target("brief"), "[]"); }, unusable, 1},
        {"overview without firmware",
         [](auto& w) { w.set_page(target("overview"), R"({"model":"M"})"); }, unusable, 2},
        {"hashboards not json", [](auto& w) { w.set_page(target("hashboards"), "{"); }, unusable,
         3},
        {"pools an object", [](auto& w) { w.set_page(target("pools"), "{}"); }, unusable, 4},
        {"no fans page", [](auto& w) { w.erase_page(target("fans")); },
         om::make_error_code(om::errc::generic), 5},
        {"locate state an array", [](auto& w) { w.set_page(target("locate_miner"), "[true]"); },
         unusable, 6},
    };
    for (const auto& r : table) {
        auto web = fake_rest();
        r.setup(*web);
        const test_support::log_capture log;
        const auto [status, ec] = test_support::poll_once(make_plugin(web->port()));
        EXPECT_EQ(ec, r.expected) << r.name << ": " << ec.message();
        EXPECT_EQ(web->connections().size(), r.connections) << r.name;
        // The failure is logged with the address and the error message in quotes.
        EXPECT_TRUE(log.contains("[error] Data retrieval from mara_brivane_fw 127.0.0.1:" +
                                 std::to_string(web->port()) + " '" + r.expected.message() + "'"))
            << r.name << ": " << log.text();
        web->stop();
    }
    // With no listener, the transport error itself is the result.
    const auto [status, ec] =
        test_support::poll_once(make_plugin(fakes::fake_tcp_miner::refused_port()));
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// Locate and reboot send POSTs with JSON bodies, and all three succeed even though the maintenance
// reply is not JSON.
TEST_F(mara_plugin, locate_and_reboot_post_json_and_count_only_the_transport) {
    auto p = make_plugin(web_->port());
    EXPECT_FALSE(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }));
    EXPECT_FALSE(test_support::wait_for_completion([&](auto done) { p->locate(false, done); }));
    EXPECT_FALSE(test_support::wait_for_completion([&](auto done) { p->reboot(done); }));
    const auto connections = web_->connections();
    ASSERT_EQ(connections.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {target("locate_miner"), R"({"blinking":true})"},
        {target("locate_miner"), R"({"blinking":false})"},
        {target("maintenance"), R"({"type":"reboot"})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (const auto& request : connections[i].requests) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, expected[i].first);
            EXPECT_EQ(request.body, expected[i].second);
            EXPECT_NE(request.raw.find("\r\nContent-Type: application/json\r\n"),
                      std::string::npos);
        }
    }
    // The raw first request has no authorization yet, a JSON content type, and a Content-Length
    // that matches the 17-byte body.
    EXPECT_EQ(connections[0].requests[0].raw,
              "POST /vorkam/v1/locate_miner HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "User-Agent: Boost.Beast/351\r\nContent-Type: application/json\r\n"
              "Content-Length: 17\r\n\r\n{\"blinking\":true}");

    web_->set_mode(fakes::http_mode::status_500);
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->reboot(done); }),
              om::make_error_code(om::errc::http_unauthorized));
    // A plugin on the refused port passes connection_refused through to the locate completion.
    auto refused = make_plugin(fakes::fake_tcp_miner::refused_port());
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { refused->locate(true, done); }),
              boost::asio::error::connection_refused);
}

// The reply holds a newline, a line shaped like a log entry and 2048 more characters; the debug
// log must show it on one line, with the newline escaped and the text cut.
TEST_F(mara_plugin, a_locate_reply_is_logged_once_escaped_and_cut) {
    const std::string forged = "ok\n[error] forged" + std::string(2048, 'x');
    web_->set_page(target("locate_miner"), forged);
    auto p = make_plugin(web_->port());
    const test_support::log_capture log;
    EXPECT_FALSE(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }));
    const std::string text = log.text();
    EXPECT_EQ(text.find("\n[error] forged"), std::string::npos) << text;
    // The escaped reply must appear inside a single debug line instead of being split across
    // lines.
    const auto line = text.find("[debug] ok\\n[error] forged");
    ASSERT_NE(line, std::string::npos) << text;
    // One line, no longer than the cut allows.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_LT(text.size(), 1200u) << text;
}

// Detection reads only the overview page, on a new connection each time, and succeeds only when
// the overview has a firmware version.
TEST_F(mara_plugin, detect_needs_an_overview_with_a_firmware_version) {
    auto p = make_plugin(web_->port());
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->detect(done); }),
              om::make_error_code(om::errc::success));
    web_->set_page(target("overview"), R"({"model":"M","control_board":"CB"})");
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->detect(done); }),
              om::make_error_code(om::errc::plugin_request_response));
    const auto connections = web_->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].requests.back().target, target("overview"));
    EXPECT_EQ(connections[1].requests.back().target, target("overview"));
}

// Looks the plugin up by type name through the manager and checks its metadata: sha256 only, no
// model list and port 80, with reboot and locate supported but no username or worker changes.
TEST(mara_descriptor, is_registered_as_mara_brivane_fw) {
    boost::asio::io_context io;
    plugin::manager_impl plugins;
    const auto p = plugins.plugin(io, "mara_brivane_fw");
    ASSERT_TRUE(p);
    const auto& descriptor = p->metadata();
    EXPECT_EQ(descriptor.type, "mara_brivane_fw");
    EXPECT_EQ(descriptor.algorithms, std::vector<std::string>{"sha256"});
    EXPECT_TRUE(descriptor.models.empty());
    EXPECT_EQ(descriptor.default_port, 80);
    EXPECT_TRUE(p->can_reboot());
    EXPECT_TRUE(p->can_locate());
    EXPECT_FALSE(p->can_set_username());
    EXPECT_FALSE(p->can_set_worker());
}

} // namespace
