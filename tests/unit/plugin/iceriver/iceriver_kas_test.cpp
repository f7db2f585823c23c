// The IceRiver plugin on the real wire: a fake user panel with HTTP Digest on
// loopback, on whatever port it got.
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_tcp_miner.hpp"
#include "om_error.hpp"
#include "plugin/manager_impl.hpp"
#include "plugin/plugins/iceriver/iceriver_kas.hpp"
#include "support/completion.hpp"
#include "support/fixtures.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "support/poll_once.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Every request, whether a status poll or an action, goes to this one target.
const std::string panel = "/user/userpanel";
// Every form the plugin posts must carry this content type.
const std::string form_type = "application/x-www-form-urlencoded";

// A user panel that wants admin/pw, realm "kas".
std::unique_ptr<fakes::fake_http_server> fake_panel() {
    fakes::http_server_options_t options;
    options.credentials = {"admin", "pw"};
    // The fixed realm and nonce make the client's Digest response a fixed value, which the first
    // test compares verbatim.
    options.challenge.realm = "kas";
    options.challenge.nonce = "n0nce";
    auto web = std::make_unique<fakes::fake_http_server>(options);
    // Only the panel page is served, with its body taken from the canned user-panel fixture.
    web->set_page(panel, test_support::fixture("iceriver/userpanel.json"), "application/json");
    return web;
}

class iceriver_plugin : public ::testing::Test {
protected:
    ~iceriver_plugin() override {
        web_->stop();
        loop_.stop();
    }

    // Each call builds a fresh plugin for the given port, so a test can also aim one at a refused
    // port.
    std::shared_ptr<plugin::iceriver_kas> make_plugin(std::uint16_t port) {
        // The product's request deadline: a shorter one cancels requests of a
        // sanitizer build on a busy machine.
        auto p = std::make_shared<plugin::iceriver_kas>(io_, 1h);
        p->configure({"127.0.0.1", port}, {"admin", "pw"});
        return p;
    }

    // Every request the panel received, in order.
    std::vector<fakes::http_request_record_t> requests() const {
        // Requests are gathered connection by connection, so the order is by connection first,
        // then by arrival within it.
        std::vector<fakes::http_request_record_t> all;
        for (const auto& connection : web_->connections()) {
            all.insert(all.end(), connection.requests.begin(), connection.requests.end());
        }
        return all;
    }

    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
    std::unique_ptr<fakes::fake_http_server> web_ = fake_panel();
};

TEST_F(iceriver_plugin, a_poll_posts_the_status_form_once_with_digest) {
    const test_support::log_capture log;
    const auto [status, ec] = test_support::poll_once(make_plugin(web_->port()));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status.firmware, "KAS-FW-1.2");
    EXPECT_EQ(status.boards.size(), 2u);

    const auto connections = web_->connections();
    // Both requests travel on one connection: the authorized retry reuses the connection that was
    // challenged.
    ASSERT_EQ(connections.size(), 1u);
    const auto& sent = connections[0].requests;
    // The first, unauthenticated POST draws a 401 challenge, and the second repeats it with a
    // Digest header. The 6-byte body "post=4" gives Content-Length: 6.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].raw, "POST /user/userpanel HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "User-Agent: Boost.Beast/351\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 6\r\n\r\npost=4");
    EXPECT_EQ(sent[0].status, 401);
    EXPECT_EQ(sent[1].body, "post=4");
    EXPECT_NE(sent[1].raw.find("response=\"d83a2cc577c9eef8105d217b8d944198\""), std::string::npos)
        << sent[1].raw;
    EXPECT_EQ(sent[1].status, 200);
    // The retrieval line names the plugin and the host, together with the port the fake panel
    // bound.
    EXPECT_TRUE(log.contains("[info] Retrieving data from iceriver_kas 127.0.0.1:" +
                             std::to_string(web_->port())));
    EXPECT_FALSE(log.contains("[error]")) << log.text();
}

TEST_F(iceriver_plugin, failures_end_the_poll_with_the_step_error) {
    struct row {
        const char* name;
        std::function<void(fakes::fake_http_server&)> setup;
        boost::system::error_code expected;
        bool parse_failure;
    };
    // Only bodies that are not JSON log a parse failure. "no pows" parses but lacks the status
    // members, so it fails as a response error without that line. A refused login ends as generic
    // and a 500 as http_unauthorized, exactly as these rows expect.
    const std::vector<row> table = {
        {"not json", [](auto& w) { w.set_page(panel, "not json"); },
         om::make_error_code(om::errc::plugin_request_response), true},
        {"empty body", [](auto& w) { w.set_page(panel, ""); },
         om::make_error_code(om::errc::plugin_request_response), true},
        {"no pows", [](auto& w) { w.set_page(panel, R"({"data":{"unit":"G"}})"); },
         om::make_error_code(om::errc::plugin_request_response), false},
        {"credentials refused",
         [](auto& w) {
             w.set_credentials({"admin", "other"});
         },
         om::make_error_code(om::errc::generic), false},
        {"status 500", [](auto& w) { w.set_mode(fakes::http_mode::status_500); },
         om::make_error_code(om::errc::http_unauthorized), false},
    };
    for (const auto& r : table) {
        // Each row gets its own panel, so a changed page, credential or mode does not leak into
        // the next row or into the fixture's panel.
        auto web = fake_panel();
        r.setup(*web);
        const test_support::log_capture log;
        const auto [status, ec] = test_support::poll_once(make_plugin(web->port()));
        EXPECT_EQ(ec, r.expected) << r.name << ": " << ec.message();
        EXPECT_EQ(log.contains("[error] Failed to parse json message"), r.parse_failure) << r.name;
        // Whatever the failure, the plugin logs one retrieval error quoting that error's message.
        EXPECT_TRUE(log.contains("[error] Data retrieval from iceriver_kas 127.0.0.1:" +
                                 std::to_string(web->port()) + " '" + r.expected.message() + "'"))
            << r.name << ": " << log.text();
        web->stop();
    }
    const auto [status, ec] =
        test_support::poll_once(make_plugin(fakes::fake_tcp_miner::refused_port()));
    // A refused connection surfaces the transport error itself rather than a plugin error code.
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST_F(iceriver_plugin, locate_and_reboot_post_their_forms_and_count_only_the_transport) {
    web_->set_page(panel, "whatever the panel says");
    auto p = make_plugin(web_->port());
    const test_support::log_capture log;
    EXPECT_FALSE(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }));
    EXPECT_FALSE(test_support::wait_for_completion([&](auto done) { p->locate(false, done); }));
    EXPECT_FALSE(test_support::wait_for_completion([&](auto done) { p->reboot(done); }));
    const auto sent = requests();
    // Each action costs two requests, the challenged one and its Digest retry. Three actions
    // therefore give six, with action i at positions 2i and 2i+1.
    ASSERT_EQ(sent.size(), 6u);
    // locate(true) sends locate=1&post=5, locate(false) sends locate=0&post=5, and reboot sends
    // locate=0&post=3.
    const std::vector<std::string> bodies = {"locate=1&post=5", "locate=0&post=5",
                                             "locate=0&post=3"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        for (const auto& request : {sent[2 * i], sent[2 * i + 1]}) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, panel);
            EXPECT_EQ(request.body, bodies[i]);
            EXPECT_NE(request.raw.find("\r\nContent-Type: " + form_type + "\r\n"),
                      std::string::npos);
        }
    }
    // The panel's answer is not looked at, nor logged.
    EXPECT_FALSE(log.contains("whatever")) << log.text();

    web_->set_mode(fakes::http_mode::status_500);
    // Only the HTTP outcome decides: a 500 fails reboot with http_unauthorized, while the earlier
    // nonsense body still counted as success.
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->reboot(done); }),
              om::make_error_code(om::errc::http_unauthorized));
    auto refused = make_plugin(fakes::fake_tcp_miner::refused_port());
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { refused->locate(true, done); }),
              boost::asio::error::connection_refused);
}

TEST_F(iceriver_plugin, detect_needs_a_status_reply_the_decoder_accepts) {
    auto p = make_plugin(web_->port());
    // Detection posts the same status form as a poll and succeeds only if the reply decodes.
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->detect(done); }),
              om::make_error_code(om::errc::success));
    EXPECT_EQ(requests().back().body, "post=4");

    // JSON that parses but that the decoder rejects fails detection with a response error, not a
    // parse or transport error.
    web_->set_page(panel, R"({"data":{"unit":"H","pows":{}}})");
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->detect(done); }),
              om::make_error_code(om::errc::plugin_request_response));
    auto refused = make_plugin(fakes::fake_tcp_miner::refused_port());
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { refused->detect(done); }),
              boost::asio::error::connection_refused);
}

TEST(iceriver_descriptor, is_registered_as_iceriver_kas_without_locate) {
    boost::asio::io_context io;
    plugin::manager_impl plugins;
    // The manager builds the plugin from its type name alone; no connection is made.
    const auto p = plugins.plugin(io, "iceriver_kas");
    ASSERT_TRUE(p);
    const auto& descriptor = p->metadata();
    EXPECT_EQ(descriptor.type, "iceriver_kas");
    EXPECT_EQ(descriptor.algorithms, std::vector<std::string>{"kheavyhash"});
    EXPECT_TRUE(descriptor.models.empty());
    EXPECT_EQ(descriptor.default_port, 80);
    EXPECT_TRUE(p->can_reboot());
    // The panel switches the LED, but the remote server is not offered it.
    EXPECT_FALSE(p->can_locate());
    EXPECT_FALSE(p->can_set_username());
    EXPECT_FALSE(p->can_set_worker());
}

} // namespace
