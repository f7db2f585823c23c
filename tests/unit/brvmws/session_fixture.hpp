#pragma once

// The remote link in process: sessions and message clients on a real
// four-thread event loop against the fake remote server
// (tests/fakes/fake_brvm_server.py) as a child process, with a configuration
// store stand-in at registry key 1, device handlers that record their calls
// and complete on other threads, and short durations.

#include "brvmws/client.hpp"
#include "brvmws/delegate.hpp"
#include "brvmws/session_impl.hpp"
#include "config/manager.hpp"
#include "fakes/fake_brvm_server_process.hpp"
#include "om_error.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace remote_test {

using namespace std::chrono_literals;
using fakes::brvm_connection_t;
using fakes::brvm_connections_t;
using completion = std::function<void(const boost::system::error_code&)>;

inline boost::system::error_code success() {
    return om::make_error_code(om::errc::success);
}

// One PKI per test program, trusted through SSL_CERT_FILE before any TLS
// context reads the default trust store.
inline const fakes::test_pki& pki() {
    static const fakes::test_pki instance;
    static const bool trusted = [] {
        return ::setenv("SSL_CERT_FILE", instance.ca_file().c_str(), 1) == 0;
    }();
    EXPECT_TRUE(trusted);
    return instance;
}

// Waits on a condition variable for `done` under `mutex`.
template <typename Predicate>
bool wait_on(std::mutex& mutex, std::condition_variable& changed, Predicate done,
             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
}

// The configuration store at key 1: answers with the fake's endpoint, with no
// server section, or holds the answers until the test releases them.
class settings_store final : public config::manager {
public:
    enum class mode { endpoint, no_server, late };

    void set_endpoint(const data::config::endpoint_t& endpoint) {
        const std::lock_guard lock(mutex_);
        endpoint_ = endpoint;
    }
    void set_mode(mode value) {
        const std::lock_guard lock(mutex_);
        mode_ = value;
    }
    int requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    bool wait_for_requests(int count, std::chrono::milliseconds timeout = 5s) {
        return wait_on(
            mutex_, changed_, [&] { return requests_ >= count; }, timeout);
    }
    // Answers every held request now, on the calling thread, with the
    // endpoint.
    void answer_held() {
        std::vector<std::function<void(std::shared_ptr<const data::config::settings>)>> held;
        std::shared_ptr<const data::config::settings> answer;
        {
            const std::lock_guard lock(mutex_);
            held.swap(held_);
            answer = make(mode::endpoint);
        }
        for (const auto& callback : held) {
            callback(answer);
        }
    }

    void start(const std::function<void(const boost::system::error_code&)>& done) override {
        done(success());
    }
    void stop(const std::function<void()>& done) override { done(); }
    void
    params(std::function<void(std::shared_ptr<const data::config::params>)> callback) override {
        callback(std::make_shared<data::config::params>());
    }
    // Answers on the caller's thread, which is the session's strand.
    void
    settings(std::function<void(std::shared_ptr<const data::config::settings>)> callback) override {
        std::shared_ptr<const data::config::settings> answer;
        {
            const std::lock_guard lock(mutex_);
            ++requests_;
            changed_.notify_all();
            if (mode_ == mode::late) {
                held_.push_back(std::move(callback));
                return;
            }
            answer = make(mode_);
        }
        callback(answer);
    }
    void set_settings(std::shared_ptr<data::config::settings>,
                      std::function<void(const boost::system::error_code&)> done) override {
        done(success());
    }
    void set_settings(std::shared_ptr<data::config::settings>) override {}
    void unsubscribe(std::weak_ptr<config::subscriber>) override {}
    void subscribe(std::weak_ptr<config::subscriber>) override {}

private:
    std::shared_ptr<const data::config::settings> make(mode which) const {
        auto made = std::make_shared<data::config::settings>();
        if (which == mode::endpoint) {
            made->brvmws = endpoint_;
        }
        return made;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    data::config::endpoint_t endpoint_;
    mode mode_ = mode::endpoint;
    int requests_ = 0;
    std::vector<std::function<void(std::shared_ptr<const data::config::settings>)>> held_;
};

// What a delegate was told: the disconnect reports and the name of each
// operation called, with the decoded message.
class recording_delegate : public brvmws::delegate {
public:
    struct call_t {
        std::string operation;
        brvmws::message message;
    };

    // Forwards every call to `target` when one is given.
    explicit recording_delegate(std::shared_ptr<brvmws::delegate> target = {})
        : target_(std::move(target)) {}

    int disconnects() const {
        const std::lock_guard lock(mutex_);
        return disconnects_;
    }
    std::vector<call_t> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for_disconnects(int count, std::chrono::milliseconds timeout = 10s) {
        return wait_on(
            mutex_, changed_, [&] { return disconnects_ >= count; }, timeout);
    }
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return wait_on(
            mutex_, changed_, [&] { return calls_.size() >= count; }, timeout);
    }
    const std::shared_ptr<brvmws::delegate>& target() const { return target_; }

    void on_disconnect() override {
        // Forward first: a test that waits for the count may act at once, and
        // the session must have the report by then.
        if (target_) {
            target_->on_disconnect();
        }
        const std::lock_guard lock(mutex_);
        ++disconnects_;
        changed_.notify_all();
    }
    void on_markets_receive(const brvmws::markets& m) override {
        record("markets", m, &brvmws::delegate::on_markets_receive);
    }
    void on_sma_receive(const brvmws::sma& m) override {
        record("sma", m, &brvmws::delegate::on_sma_receive);
    }
    void on_exchange_rates_receive(const brvmws::exchange_rates& m) override {
        record("exchange_rates", m, &brvmws::delegate::on_exchange_rates_receive);
    }
    void on_mining_start_receive(const brvmws::mining_start& m) override {
        record("mining_start", m, &brvmws::delegate::on_mining_start_receive);
    }
    void on_mining_stop_receive(const brvmws::mining_stop& m) override {
        record("mining_stop", m, &brvmws::delegate::on_mining_stop_receive);
    }
    void on_mining_enable_receive(const brvmws::mining_enable& m) override {
        record("mining_enable", m, &brvmws::delegate::on_mining_enable_receive);
    }
    void on_mining_disable_receive(const brvmws::mining_disable& m) override {
        record("mining_disable", m, &brvmws::delegate::on_mining_disable_receive);
    }
    void on_mining_set_address_receive(const brvmws::mining_set_address& m) override {
        record("mining_set_address", m, &brvmws::delegate::on_mining_set_address_receive);
    }
    void on_mining_set_worker_name_receive(const brvmws::mining_set_worker_name& m) override {
        record("mining_set_worker_name", m, &brvmws::delegate::on_mining_set_worker_name_receive);
    }
    void on_miner_reset_receive(const brvmws::miner_reset& m) override {
        record("miner_reset", m, &brvmws::delegate::on_miner_reset_receive);
    }
    void on_set_mutable_receive(const brvmws::set_mutable& m) override {
        record("set_mutable", m, &brvmws::delegate::on_set_mutable_receive);
    }
    void on_call_action_receive(const brvmws::call_action& m) override {
        record("call_action", m, &brvmws::delegate::on_call_action_receive);
    }
    void on_server_bye_receive(const brvmws::server_bye& m) override {
        record("server_bye", m, &brvmws::delegate::on_server_bye_receive);
    }

private:
    template <typename Message>
    void record(const char* operation, const Message& m,
                void (brvmws::delegate::*forward)(const Message&)) {
        {
            const std::lock_guard lock(mutex_);
            calls_.push_back({operation, m});
            changed_.notify_all();
        }
        if (target_) {
            ((*target_).*forward)(m);
        }
    }

    const std::shared_ptr<brvmws::delegate> target_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int disconnects_ = 0;
    std::vector<call_t> calls_;
};

// The device's handlers: they record each call and complete on an event-loop
// thread, off the session's strand, as a plugin does.
class device_handlers {
public:
    explicit device_handlers(boost::asio::io_context& io)
        : io_(io) {}

    struct which_t {
        bool restart = true;
        bool locate = true;
        bool username = false;
        bool worker = false;
    };

    void install(brvmws::session& session, which_t which) {
        session.set_connected_handler([this] { note([this] { ++connected_; }); });
        session.set_bye_handler(
            [this](std::string text) { note([this, text] { byes_.push_back(text); }); });
        if (which.restart) {
            session.set_restart_handler([this](const completion& done) {
                note([this] { ++restarts_; });
                finish(done, result(restart_result_));
            });
        }
        if (which.locate) {
            session.set_locate_handler([this](const bool& on, const completion& done) {
                note([this, on] { locates_.push_back(on); });
                finish(done, result(locate_result_));
            });
        }
        if (which.username) {
            session.set_username_handler([this](const std::string& name, const completion& done) {
                note([this, name] { usernames_.push_back(name); });
                finish(done, result(username_result_));
            });
        }
        if (which.worker) {
            session.set_worker_handler([this](const std::string& name, const completion& done) {
                note([this, name] { workers_.push_back(name); });
                finish(done, result(worker_result_));
            });
        }
    }

    void set_locate_result(boost::system::error_code ec) { set(locate_result_, ec); }
    void set_restart_result(boost::system::error_code ec) { set(restart_result_, ec); }
    void set_username_result(boost::system::error_code ec) { set(username_result_, ec); }

    int connected() const {
        return read([this] { return connected_; });
    }
    int restarts() const {
        return read([this] { return restarts_; });
    }
    std::vector<bool> locates() const {
        return read([this] { return locates_; });
    }
    std::vector<std::string> byes() const {
        return read([this] { return byes_; });
    }
    std::vector<std::string> usernames() const {
        return read([this] { return usernames_; });
    }
    std::vector<std::string> workers() const {
        return read([this] { return workers_; });
    }

    bool wait_for_byes(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return wait_on(
            mutex_, changed_, [&] { return byes_.size() >= count; }, timeout);
    }

private:
    template <typename F> void note(F change) {
        const std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }
    template <typename F> auto read(F get) const -> decltype(get()) {
        const std::lock_guard lock(mutex_);
        return get();
    }
    void set(boost::system::error_code& slot, boost::system::error_code ec) {
        const std::lock_guard lock(mutex_);
        slot = ec;
    }
    boost::system::error_code result(const boost::system::error_code& slot) const {
        const std::lock_guard lock(mutex_);
        return slot;
    }
    void finish(const completion& done, boost::system::error_code ec) {
        boost::asio::post(io_, [done, ec] { done(ec); });
    }

    boost::asio::io_context& io_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connected_ = 0;
    int restarts_ = 0;
    std::vector<bool> locates_;
    std::vector<std::string> byes_;
    std::vector<std::string> usernames_;
    std::vector<std::string> workers_;
    boost::system::error_code restart_result_ = success();
    boost::system::error_code locate_result_ = success();
    boost::system::error_code username_result_ = success();
    boost::system::error_code worker_result_ = success();
};

// The Avalon of the black-box tests as a status record: one board of three
// hash boards' worth, two fans, mining on the maker's pool.
inline data::mining::status_t canaan_status() {
    data::mining::status_t status;
    status.pool = "stratum+tcp://pool.example:3333";
    status.user = "addr1";
    status.worker = "rig7";
    status.worker_name = "rig7";
    status.firmware = "FAKE1246";
    status.state = data::mining::state_t::mining;
    status.fans = {{"", 900}, {"", 880}};
    data::mining::board_t board;
    board.id = "AVA100";
    board.name = "BOARD x 3";
    board.kind = 10;
    board.state = data::mining::state_t::mining;
    board.algorithm = 1;
    board.hashrate = 100.5e9;
    board.temperatures = {{"chip", 77}};
    status.boards = {board};
    status.uptime = 3600;
    status.ip = "127.0.0.1";
    return status;
}

// The login of canaan_status() with Locate as property `prop` and Rig
// restart as action `action`.
inline std::string canaan_login(int prop = 100, int action = 1) {
    return R"({"method":"login","protocol":4,"btc":"addr1","worker":"rig7","rig_id":"rig7",)"
           R"("optional_dynamic_properties":[["Uptime","s"],["IP address"],["fan speed","RPM"],["fan speed","RPM"]],)"
           R"("optional_mutable_properties":[{"prop_id":)" +
           std::to_string(prop) +
           R"(,"display_group":0,"display_name":"Locate","type":1,"default":false,"range":null}],)"
           R"("version":["FAKE1246"],"actions":[{"action_id":)" +
           std::to_string(action) +
           R"(,"display_name":"Rig restart","display_group":0,"parameters":[]}],)"
           R"("devices":[{"static_properties":{"device_id":"AVA100","class":"10","name":"BOARD x 3","optional":[]},)"
           R"("optional_dynamic_properties":[["chip temperature","°C"]],"actions":[]}],)"
           R"("miner.state":{"mdv":[2],"mmv":[2,"rig7"],"odv":["3600","127.0.0.1","900","880"],"omv":[false],)"
           R"("devices":[{"mdv":[2,[[1,100500000000.0]]],"odv":["77"],"mmv":[2]}]}})";
}

// The state of canaan_status(); `omv` goes between "odv" and "devices".
inline std::string canaan_state(const std::string& omv = "") {
    return R"({"mdv":[2],"mmv":[2,"rig7"],"odv":["3600","127.0.0.1","900","880"],)" +
           (omv.empty() ? std::string() : R"("omv":)" + omv + ",") +
           R"("devices":[{"mdv":[2,[[1,100500000000.0]]],"odv":["77"],"mmv":[2]}],"method":"miner.state"})";
}

// Short durations: connect steps 5 s, closing handshake 2 s, keep-alive and
// silence long enough to stay out of tests that are not about them.
inline brvmws::client_durations_t quick(std::chrono::steady_clock::duration silence = 60s) {
    brvmws::client_durations_t durations;
    durations.silence = silence;
    durations.ws = {5s, 2s, 60s};
    return durations;
}

// The texts of one connection's messages, in order.
inline std::vector<std::string> texts(const brvm_connection_t& connection) {
    std::vector<std::string> out;
    for (const auto& m : connection.messages) {
        out.push_back(m.payload);
    }
    return out;
}

// Predicates over the fake's records.
inline auto connection_has_messages(std::size_t index, std::size_t count) {
    return [index, count](const brvm_connections_t& all) {
        return all.size() > index && all[index].messages.size() >= count;
    };
}
inline auto upgraded(std::size_t count) {
    return [count](const brvm_connections_t& all) {
        std::size_t n = 0;
        for (const auto& c : all) {
            n += c.upgraded ? 1 : 0;
        }
        return n >= count;
    };
}
inline auto none_open(std::size_t at_least) {
    return [at_least](const brvm_connections_t& all) {
        if (all.size() < at_least) {
            return false;
        }
        for (const auto& c : all) {
            if (c.open) {
                return false;
            }
        }
        return true;
    };
}

class remote_fixture : public ::testing::Test {
protected:
    remote_fixture() {
        pki();
        registry_.add<boost::asio::io_context&>(
            service_type::io_context, [this]() -> boost::asio::io_context& { return io_; });
        registry_.add<std::shared_ptr<config::manager>>(service_type::config_manager, [this] {
            return std::static_pointer_cast<config::manager>(store_);
        });
    }

    ~remote_fixture() override { finish(); }

    // Ends every session and client, waits for the fake to see their
    // connections closed, then ends the event loop.
    void finish() {
        if (!loop_.running()) {
            return;
        }
        for (const auto& end : enders_) {
            end();
        }
        if (server_ && !enders_.empty()) {
            server_->wait_until(none_open(0), 5s);
        }
        stop_loop();
    }

    void start_server(const std::vector<std::string>& options = {}) {
        server_.emplace(pki().dir(), options);
        store_->set_endpoint(endpoint());
    }
    fakes::fake_brvm_server& server() { return *server_; }
    data::config::endpoint_t endpoint() const {
        return {"localhost", "localhost", server_ ? server_->port() : std::uint16_t{0}};
    }

    // A session whose clients report through a recording delegate that the
    // test keeps; so a report of an earlier client can still reach the
    // session, which must ignore it.
    std::shared_ptr<brvmws::session_impl>
    make_session(device_handlers::which_t which = {},
                 const brvmws::client_durations_t& durations = quick()) {
        brvmws::session_options_t options;
        options.durations = durations;
        options.make_client = [this, durations](service_provider<service_type>& provider,
                                                const data::config::endpoint_t& endpoint,
                                                std::shared_ptr<brvmws::delegate> delegate) {
            auto reporter = std::make_shared<recording_delegate>(std::move(delegate));
            auto made = std::make_shared<brvmws::client>(provider, endpoint, reporter, durations);
            const std::lock_guard lock(mutex_);
            reporters_.push_back(reporter);
            return made;
        };
        auto session = std::make_shared<brvmws::session_impl>(registry_, std::move(options));
        handlers_.install(*session, which);
        sessions_.push_back(session);
        enders_.push_back([session] { session->stop(); });
        return session;
    }

    // The delegates the session's clients were given, in the order made.
    std::vector<std::shared_ptr<recording_delegate>> reporters() {
        const std::lock_guard lock(mutex_);
        return reporters_;
    }

    // Hands in a status and waits for the fake to hold `count` messages on
    // connection `index`.
    bool wait_messages(std::size_t index, std::size_t count,
                       std::chrono::milliseconds timeout = 10s) {
        return server().wait_until(connection_has_messages(index, count), timeout);
    }
    std::vector<std::string> texts_of(std::size_t index) {
        const auto all = server().connections();
        return all.size() > index ? texts(all[index]) : std::vector<std::string>{};
    }
    // Sends a text to the newest open connection and waits for the reply
    // that makes `count` messages on connection `index`; returns the last.
    std::string exchange(const std::string& text, std::size_t index, std::size_t count) {
        server().command("text " + text);
        if (!wait_messages(index, count)) {
            ADD_FAILURE() << "no reply to " << text;
            return {};
        }
        return texts_of(index).back();
    }

    // Ends the event loop; read the log only after this.
    void stop_loop() { loop_.stop(); }
    // The log once everything has ended and nothing writes to it any more.
    std::string log_text() {
        finish();
        return log_.text();
    }

    test_support::log_capture log_;
    test_support::io_threads loop_{4};
    boost::asio::io_context& io_ = loop_.io();
    service_provider<service_type> registry_;
    std::shared_ptr<settings_store> store_ = std::make_shared<settings_store>();
    device_handlers handlers_{io_};
    std::mutex mutex_;
    std::vector<std::shared_ptr<recording_delegate>> reporters_;
    std::vector<std::shared_ptr<brvmws::session_impl>> sessions_;
    std::vector<std::function<void()>> enders_;
    std::optional<fakes::fake_brvm_server> server_;
};

} // namespace remote_test
