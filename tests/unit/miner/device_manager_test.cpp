/*
 * Runs the miner manager and its devices end to end against fake TCP miners on loopback addresses,
 * with a recording session per device in place of the remote server. Each test writes a miner list
 * through the fixture's start_with, which starts the configuration store and then the miner
 * manager. The test then checks what reaches the session: accepted statuses, error text on the
 * device, closes and stops. The helpers build the JSON miner list by hand and poll conditions
 * against a deadline, because polling and session traffic happen on the fixture's loop threads and
 * not on the test thread.
 */
#include "om_error.hpp"
#include "registry_fixture.hpp"
#include "support/log_capture.hpp"
#include "unit/plugin/canaan/canaan_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string miner_entry(const std::string& type, const std::string& ip, std::uint16_t port) {
    return R"({"plugin":")" + type + R"(","ip":")" + ip + R"(","port":)" + std::to_string(port) +
           R"(,"username":"","password":""})";
}

// Joins the entries with commas inside the miners array. An empty vector yields {"miners":[]}, a
// config with no miners.
std::string config_with(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries) {
        // A comma goes before every entry except while list is still empty, so the first entry
        // gets none.
        list += (list.empty() ? "" : ",") + e;
    }
    return R"({"miners":[)" + list + "]}";
}

// Polls p every 5 ms and returns true as soon as it holds. Once the timeout has passed, p gets one
// last try, so a condition that becomes true right at the deadline is still seen. With the 5 s
// default, a condition that never holds costs about five seconds.
template <typename predicate>
bool eventually(predicate p, std::chrono::steady_clock::duration timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (p()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return p();
}

class devices : public test_support::registry_fixture {
protected:
    devices()
        : miner_("127.0.0.3") {
        test_support::serve_canaan(miner_);
    }

    // This is a member of the derived class, so it is destroyed before registry_fixture's
    // destructor stops the miner manager.
    fakes::fake_tcp_miner miner_;
};

TEST_F(devices, an_accepted_status_reaches_the_session_with_the_worker_as_its_name) {
    start_with(config_with({miner_entry("canaan_avalon", "127.0.0.3", miner_.port())}));
    // start_with returns only after the manager's start has reported, and by then one session has
    // been made for the one configured miner.
    ASSERT_EQ(sessions().size(), 1u);
    auto session = sessions()[0];
    // Statuses arrive from polling on the loop threads, so the test waits for the first one
    // instead of reading at once.
    ASSERT_TRUE(session->wait_for_statuses(1, 5s));
    const auto status = session->statuses()[0];
    EXPECT_EQ(status.user, "addrA");
    EXPECT_EQ(status.worker_name, "rig1.x");
    EXPECT_EQ(status.ip, "127.0.0.3");
    const auto list = miners_->devices();
    ASSERT_EQ(list.size(), 1u);
    // A device whose status was accepted carries no error.
    EXPECT_EQ(list[0]->error(), std::nullopt);
    // Restart and locate only: the plugin sets no user name or worker.
    EXPECT_TRUE(session->restart && session->locate && session->bye && session->connected);
    EXPECT_FALSE(session->username || session->worker);
}

TEST_F(devices, the_session_handlers_drive_the_plugin) {
    // The restart is answered as a real Avalon answers it (serve_canaan).
    const std::string carried_out = R"({"STATUS":[{"STATUS":"S","Msg":"x"}],"id":1})";
    // Both LED commands get the same success reply, so locate(true) and locate(false) each end
    // with no error code.
    miner_.set(R"({"command":"ascset","parameter":"0,led,1-1"})", carried_out);
    miner_.set(R"({"command":"ascset","parameter":"0,led,1-0"})", carried_out);
    start_with(config_with({miner_entry("canaan_avalon", "127.0.0.3", miner_.port())}));
    auto session = sessions()[0];
    ASSERT_TRUE(session->wait_for_statuses(1, 5s));

    // Each command's completion runs on the loop. Waiting on its promise before sending the next
    // command keeps the commands in order on the wire.
    for (const bool on : {true, false}) {
        std::promise<boost::system::error_code> done;
        session->locate(on, [&](const boost::system::error_code& ec) { done.set_value(ec); });
        EXPECT_FALSE(done.get_future().get());
    }
    std::promise<boost::system::error_code> restarted;
    session->restart([&](const boost::system::error_code& ec) { restarted.set_value(ec); });
    EXPECT_FALSE(restarted.get_future().get());

    // Each record is one connection to the fake and the text it received. Four earlier connections
    // come before the commands sent here, which is why those commands are expected at indexes 4, 5
    // and 6.
    const auto records = miner_.connections();
    ASSERT_GE(records.size(), 7u);
    EXPECT_EQ(records[4].received, R"({"command":"ascset","parameter":"0,led,1-1"})");
    EXPECT_EQ(records[5].received, R"({"command":"ascset","parameter":"0,led,1-0"})");
    EXPECT_EQ(records[6].received, R"({"command":"restart"})");

    // The server's bye text is the device's error until the next connect.
    session->bye("Rig replaced");
    EXPECT_EQ(miners_->devices()[0]->error(), "Rig replaced");
    session->connected();
    EXPECT_EQ(miners_->devices()[0]->error(), std::nullopt);
}

TEST_F(devices, statuses_off_the_makers_pool_or_without_an_address_are_dropped) {
    struct row {
        std::string pools;
        std::string error;
        std::string log;
    };
    // An upper-cased copy of the expected pool URL still counts as off the pool, so the pool
    // comparison is case-sensitive.
    std::string upper = test_support::pool_url();
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // Each row holds the pools reply the fake gives, the error the device must show, and a piece
    // of the expected log line. An empty pool list and a user name that starts with a dot both
    // count as an empty mining address.
    const std::vector<row> table = {
        {test_support::pools_reply_with("stratum+tcp://other.example:3333", "addrA.w1"),
         "Not mining on Brivane pool",
         "[error] Miner canaan_avalon 127.0.0.3 is not mining on Brivane pool! Configured pool: "
         "stratum+tcp://other.example:3333"},
        {test_support::pools_reply_with(upper, "addrA.w1"), "Not mining on Brivane pool",
         "is not mining on Brivane pool! Configured pool: " + upper},
        {R"({"POOLS":[]})", "Mining address empty",
         "[error] Mining address empty! canaan_avalon 127.0.0.3"},
        {test_support::pools_reply_with(test_support::pool_url(), ".w1"), "Mining address empty",
         "[error] Mining address empty! canaan_avalon 127.0.0.3"},
    };
    // The manager starts with no miners, so every device here is made directly through the
    // registry and none by the manager.
    start_with(config_with({}));
    for (const auto& r : table) {
        // A fresh capture per row, so one row's log check cannot be met by an earlier row's line.
        test_support::log_capture log;
        miner_.set(test_support::canaan_pools, r.pools);
        // Made through the fixture's device factory. The test takes the newest recorded session as
        // this device's.
        std::shared_ptr<miner::device> dev =
            registry_.get<std::shared_ptr<miner::device>, const data::device::metadata_t&>(
                service_type::miner_device, {"canaan_avalon", "127.0.0.3", miner_.port(), "", ""});
        auto session = sessions().back();
        std::promise<void> started;
        // The error code passed to start is ignored. The rejection is checked through error(),
        // which is awaited because it may be set after start reports.
        dev->start([&](const boost::system::error_code&) { started.set_value(); });
        started.get_future().wait();
        ASSERT_TRUE(eventually([&] { return dev->error().has_value(); })) << r.pools;
        EXPECT_EQ(dev->error(), r.error);
        // A rejected status never reaches the session.
        EXPECT_TRUE(session->statuses().empty());
        EXPECT_TRUE(eventually([&] { return log.contains(r.log); })) << log.text();
        // Stops this row's device before the next row changes the fake's pools reply.
        dev->stop();
    }
}

// The session only loses its connection: the next accepted status opens a
// new one.
TEST_F(devices, a_failed_poll_sets_the_error_and_closes_the_sessions_connection) {
    // refused_port gives a port on that address that the test expects to refuse connections, so
    // the device's polling fails.
    start_with(config_with({miner_entry("canaan_avalon", "127.0.0.3",
                                        fakes::fake_tcp_miner::refused_port("127.0.0.3"))}));
    auto dev = miners_->devices().at(0);
    ASSERT_TRUE(eventually([&] { return dev->error().has_value(); }));
    // The device's error is the text of the system error, here the refusal.
    EXPECT_EQ(dev->error(), "Connection refused");
    EXPECT_TRUE(sessions()[0]->wait_for_closes(1, 5s));
    EXPECT_EQ(sessions()[0]->stops(), 0);
}

// A poll that finishes after the device stopped (its reply was queued behind
// the stop) must not bring the rig back: nothing of it reaches the session
// or the miner manager.
TEST_F(devices, after_stop_nothing_the_plugin_delivers_reaches_the_session) {
    start_with(config_with({}));
    // Made through the registry and not through the manager, so the manager's table plays no part
    // in this test.
    const auto made =
        registry_.get<std::shared_ptr<miner::device>, const data::device::metadata_t&>(
            service_type::miner_device, {"canaan_avalon", "127.0.0.3", miner_.port(), "", ""});
    // The cast to device_impl reaches on_plugin_status and on_plugin_error, which the test calls
    // by hand to stand for plugin results that arrive after stop.
    const auto dev = std::static_pointer_cast<miner::device_impl>(made);
    const auto session = sessions().back();
    // Atomic because the metadata handler can run on a loop thread while the test thread reads the
    // count.
    std::atomic<int> reported{0};
    dev->set_metadata_handler([&](const miner::device::metadata_t&) { ++reported; });
    std::promise<void> started;
    dev->start([&](const boost::system::error_code&) { started.set_value(); });
    started.get_future().wait();
    ASSERT_TRUE(session->wait_for_statuses(1, 5s));
    const auto accepted = session->statuses().at(0);

    dev->stop();
    // The counts taken right after stop are the baseline. Only growth after this point fails the
    // test.
    const auto statuses = session->statuses().size();
    const int reports = reported.load();
    auto late = accepted;
    // A copy of an accepted status, replayed after stop the way a late poll would deliver it.
    dev->on_plugin_status(std::move(late));
    dev->on_plugin_error(make_error_code(boost::system::errc::connection_refused));

    EXPECT_EQ(session->statuses().size(), statuses);
    EXPECT_EQ(reported.load(), reports);
    // The late error neither closes the session nor sets an error, and the single stop is the one
    // dev->stop() caused.
    EXPECT_EQ(session->closes(), 0);
    EXPECT_EQ(session->stops(), 1);
    EXPECT_EQ(dev->error(), std::nullopt);
}

TEST_F(devices, an_unknown_type_leaves_the_table_before_start_reports) {
    test_support::log_capture log;
    // The type differs only in letter case from the one the other tests use. The miner is still
    // rejected, so plugin lookup is case-sensitive.
    start_with(config_with({miner_entry("Canaan_avalon", "127.0.0.5", 4028)}));
    // The failed miner is already out of the table when start_with returns, because start_with
    // waits for the manager's start to report.
    EXPECT_TRUE(miners_->devices().empty());
    EXPECT_TRUE(log.contains("[fatal] Plugin `Canaan_avalon` not supported!")) << log.text();
    EXPECT_TRUE(log.contains("[error] Failed to start miner! Plugin instantiate error"))
        << log.text();
}

TEST_F(devices, one_worker_name_on_two_miners_of_one_address_is_warned_about) {
    fakes::fake_tcp_miner second("127.0.0.5", miner_.port());
    test_support::serve_canaan(second);
    // Both fakes report the same address and worker, addrA and rig1, which the manager must flag.
    const auto same = test_support::pools_reply_with(test_support::pool_url(), "addrA.rig1");
    miner_.set(test_support::canaan_pools, same);
    second.set(test_support::canaan_pools, same);
    test_support::log_capture log;
    start_with(config_with({miner_entry("canaan_avalon", "127.0.0.3", miner_.port()),
                            miner_entry("canaan_avalon", "127.0.0.5", miner_.port())}));
    const std::string head =
        "[error] Duplicate worker_name: rig1 used with mining address: addrA on devices:";
    ASSERT_TRUE(eventually([&] { return log.contains(head); })) << log.text();
    // Cuts the log from the first duplicate line onward. The text between head and the line end is
    // the device list.
    const auto text = log.text();
    const auto line = text.substr(text.find(head));
    const auto end = line.find('\n');
    // The layout writes the message's own line feeds escaped, on one line.
    const auto message = line.substr(head.size(), end - head.size());
    // The two devices may be listed in either order, so both orders pass.
    EXPECT_TRUE(message == "\\n127.0.0.3\\n127.0.0.5\\n" ||
                message == "\\n127.0.0.5\\n127.0.0.3\\n")
        << message;
}

TEST_F(devices, restarts_back_to_back_leave_one_device_per_miner) {
    start_with(config_with({miner_entry("canaan_avalon", "127.0.0.3", miner_.port())}));
    auto first = sessions()[0];
    std::promise<void> a, b;
    // The two restarts are issued without waiting between them, so the second can overlap the
    // first. Waiting on both promises afterwards makes sure each one reports.
    miners_->restart([&](const boost::system::error_code&) { a.set_value(); });
    miners_->restart([&](const boost::system::error_code&) { b.set_value(); });
    a.get_future().wait();
    b.get_future().wait();
    EXPECT_EQ(miners_->devices().size(), 1u);
    // At least one of the restarts stopped the session made by the first start.
    EXPECT_GE(first->stops(), 1);
}

// A new miner list that arrives while the service stops (a /v1/set_miners
// behind the stop sequence) must not bring back devices that stop has ended.
TEST_F(devices, nothing_starts_once_stop_has_begun) {
    start_with(config_with({miner_entry("canaan_avalon", "127.0.0.3", miner_.port())}));
    ASSERT_EQ(sessions().size(), 1u);
    test_support::log_capture log;
    std::promise<void> stopped;
    // Stop is requested, and a restart is run before waiting for stop to report.
    miners_->stop([&] { stopped.set_value(); });
    // This restart may meet a stop that is still running. It must report without error and without
    // making devices.
    restart();
    stopped.get_future().wait();
    std::promise<boost::system::error_code> loaded;
    // A second restart after stop has reported must also be ignored, and must report without
    // error.
    miners_->restart([&](const boost::system::error_code& ec) { loaded.set_value(ec); });
    EXPECT_FALSE(loaded.get_future().get());

    // No devices and no new session: the only session is the one made before stop, and stop ended
    // it.
    EXPECT_TRUE(miners_->devices().empty());
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_GE(sessions()[0]->stops(), 1);
    EXPECT_TRUE(log.contains("[debug] Miner manager stopped: restart ignored")) << log.text();
}

TEST_F(devices, a_miner_moved_to_a_new_ip_does_not_meet_itself) {
    const auto same = test_support::pools_reply_with(test_support::pool_url(), "addrA.rig1");
    miner_.set(test_support::canaan_pools, same);
    start_with(config_with({miner_entry("canaan_avalon", "127.0.0.3", miner_.port())}));
    ASSERT_TRUE(sessions()[0]->wait_for_statuses(1, 5s));

    // The same rig on a new address, reporting the same address and worker, as a miner moved to a
    // new IP would.
    fakes::fake_tcp_miner moved("127.0.0.6", miner_.port());
    test_support::serve_canaan(moved);
    moved.set(test_support::canaan_pools, same);
    // Both the file and the store get a list that holds only 127.0.0.6.
    std::ofstream(dir_ / "cfg.json")
        << config_with({miner_entry("canaan_avalon", "127.0.0.6", miner_.port())});
    auto settings = std::make_shared<data::config::settings>();
    settings->miners.insert({"canaan_avalon", "127.0.0.6", miner_.port(), "", ""});
    std::promise<boost::system::error_code> saved;
    store_->set_settings(settings,
                         [&](const boost::system::error_code& ec) { saved.set_value(ec); });
    ASSERT_FALSE(saved.get_future().get());

    test_support::log_capture log;
    // The restart replaces the old device with one for the new address. The duplicate check must
    // not match the new device against the stopped one.
    restart();
    // Waits for the second session's first status, which shows the new device's status was
    // accepted.
    ASSERT_TRUE(eventually(
        [&] { return sessions().size() == 2 && sessions()[1]->statuses().size() == 1; }));
    // A short pause so that any duplicate warning following the status reaches the log before the
    // check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(log.contains("Duplicate worker_name")) << log.text();
}

} // namespace
