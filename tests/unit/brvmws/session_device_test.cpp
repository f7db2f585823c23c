// End to end in one process: a real device with the Canaan plugin polling a
// fake miner, its remote session, and the fake remote server. Every strand of
// the path takes part: plugin, session, message client and connection.
#include "session_fixture.hpp"

#include "fakes/fake_tcp_miner.hpp"
#include "miner/device_impl.hpp"
#include "plugin/manager.hpp"
#include "plugin/plugins/canaan/canaan_avalon.hpp"
#include "support/status_json.hpp"

#include <functional>
#include <future>

namespace remote_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const std::string version_request = R"({"command":"version"})";

// The canned replies of tests/fixtures/canaan/, as the rig's login of the
// fixture expects them: its firmware text, an uptime of 3600 s, addr1.rig7 on
// the reported pool, the LED off until switched on.
std::string canned(const std::string& name, const std::function<void(rapidjson::Document&)>& edit) {
    auto document = test_support::fixture_document("canaan/" + name + ".json");
    edit(document);
    return test_support::to_text(document);
}

const std::string version_reply = canned("version", [](rapidjson::Document& version) {
    version["VERSION"][1]["PROD"].SetString("FAKE1246");
});
const std::string led_query = R"({"command":"ascset","parameter":"0,led,1-255"})";
const std::string led_on = R"({"command":"ascset","parameter":"0,led,1-1"})";
const std::string restart_request = R"({"command":"restart"})";

std::string led_reply(bool on) {
    return canned("led", [on](rapidjson::Document& led) {
        led["STATUS"][0]["Msg"].SetString(
            rapidjson::StringRef(on ? "ASC 0 set info: LED[1]" : "ASC 0 set info: LED[0]"));
    });
}

fakes::entry_t entry(const std::string& request, const std::string& reply,
                     fakes::reply_mode mode = fakes::reply_mode::reply_then_close,
                     std::vector<fakes::entry_t> then = {}) {
    fakes::entry_t made;
    made.request = request;
    made.reply = reply;
    made.mode = mode;
    made.then = std::move(then);
    return made;
}

void serve_avalon(fakes::fake_tcp_miner& miner) {
    miner.set(version_request, version_reply);
    miner.set(R"({"command":"stats"})", canned("stats", [](rapidjson::Document& stats) {
                  stats["STATS"][0]["Elapsed"].SetUint(3600);
              }));
    miner.set(R"({"command":"pools"})", canned("pools", [](rapidjson::Document& pools) {
                  pools["POOLS"][1]["User"].SetString("addr1.rig7");
              }));
    miner.set(led_query, led_reply(false));
    miner.set(entry(led_on, R"({"STATUS":[{"STATUS":"S","Msg":"OK"}]})",
                    fakes::reply_mode::reply_then_close, {entry(led_query, led_reply(true))}));
    miner.set(restart_request, test_support::fixture("canaan/restart.json"));
}

// Canaan plugins that poll every 300 ms.
class quick_plugins final : public plugin::manager {
public:
    void start(service_provider<service_type>&,
               const std::function<void(const boost::system::error_code&)>& done) override {
        done(success());
    }
    void stop(const std::function<void()>& done) override { done(); }
    std::vector<std::string> names() override { return {"canaan_avalon"}; }
    std::shared_ptr<plugin::base> plugin(boost::asio::io_context& io, const std::string&) override {
        return std::make_shared<plugin::canaan_avalon>(io, 300ms);
    }
};

class session_device_test : public remote_fixture {
protected:
    session_device_test() {
        registry_.add<std::shared_ptr<plugin::manager>>(service_type::plugin_manager, [this] {
            return std::static_pointer_cast<plugin::manager>(plugins_);
        });
        registry_.add<std::shared_ptr<brvmws::session>>(service_type::remote_session, [this] {
            brvmws::session_options_t options;
            options.durations = quick();
            auto session = std::make_shared<brvmws::session_impl>(registry_, options);
            enders_.push_back([session] { session->stop(); });
            return std::static_pointer_cast<brvmws::session>(session);
        });
    }

    // The device and its session end while the fake miner still answers.
    ~session_device_test() override { finish(); }

    bool wait_for_request(const std::string& request) {
        return miner_.wait_until(
            [&](const fakes::fake_tcp_miner::records_t& records) {
                for (const auto& r : records) {
                    if (r.request == request) {
                        return true;
                    }
                }
                return false;
            },
            10s);
    }

    std::shared_ptr<quick_plugins> plugins_ = std::make_shared<quick_plugins>();
    fakes::fake_tcp_miner miner_;
};

TEST_F(session_device_test, a_polled_miner_is_a_rig_that_the_server_can_locate_and_restart) {
    start_server();
    serve_avalon(miner_);
    const auto device = std::make_shared<miner::device_impl>(
        registry_, data::device::metadata_t{"canaan_avalon", "127.0.0.1", miner_.port(), "", ""});
    enders_.insert(enders_.begin(), [device] { device->stop(); });
    std::promise<boost::system::error_code> started;
    device->start([&](const boost::system::error_code& ec) { started.set_value(ec); });
    ASSERT_EQ(started.get_future().get(), success());

    // Logged in, then a state after each poll.
    ASSERT_TRUE(wait_messages(0, 3));
    auto sent = texts_of(0);
    EXPECT_EQ(sent.at(0), canaan_login());
    EXPECT_EQ(sent.at(1), canaan_state());

    // Locate through the plugin: the LED goes on, and a later state says so.
    server().command(
        R"(text {"method":"miner.set.mutable","id":5,"properties":[{"prop_id":100,"value":true}]})");
    ASSERT_TRUE(server().wait_until([](const brvm_connections_t& all) {
        for (const auto& m : all.at(0).messages) {
            if (m.payload == R"({"method":"executed","params":[5,0,"Success"]})") {
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(wait_for_request(led_on));
    ASSERT_TRUE(server().wait_until([](const brvm_connections_t& all) {
        for (const auto& m : all.at(0).messages) {
            if (m.payload == canaan_state("[true]")) {
                return true;
            }
        }
        return false;
    }));

    // Restart through the plugin.
    server().command(R"(text {"method":"miner.call.action","id":8,"action_id":1,"parameters":[]})");
    EXPECT_TRUE(wait_for_request(restart_request));
    ASSERT_TRUE(server().wait_until([](const brvm_connections_t& all) {
        for (const auto& m : all.at(0).messages) {
            if (m.payload == R"({"method":"executed","params":[8,0,"Success"]})") {
                return true;
            }
        }
        return false;
    }));

    // A bye becomes the device's error; the next connect clears it.
    server().command(R"(text {"method":"server.bye","params":[0,"Rig replaced"]})");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (device->error() != std::optional<std::string>("Rig replaced") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(device->error(), std::optional<std::string>("Rig replaced"));

    // A failed poll closes the link normally; the next accepted poll logs in
    // again with new ids.
    miner_.set(entry(version_request, "", fakes::reply_mode::close_without_reply,
                     {entry(version_request, version_reply)}));
    ASSERT_TRUE(server().wait_until(connection_has_messages(1, 1)));
    const auto all = server().connections();
    EXPECT_FALSE(all.at(0).open);
    ASSERT_EQ(all.at(0).close_frames.size(), 1u);
    EXPECT_EQ(all.at(0).close_frames[0].payload, "\x03\xe8");
    EXPECT_THAT(texts(all.at(1)).at(0), HasSubstr(R"("prop_id":101)"));
    EXPECT_THAT(texts(all.at(1)).at(0), HasSubstr(R"("action_id":2)"));
    EXPECT_THAT(texts(all.at(1)).at(0), HasSubstr(R"("omv":[true])"));
    EXPECT_EQ(device->error(), std::nullopt);
}

} // namespace
} // namespace remote_test
