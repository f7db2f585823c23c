#pragma once

// A ws_client on a real four-thread event loop against the fake remote server
// (tests/fakes/fake_brvm_server.py) running as a child process, with its own
// test PKI trusted through SSL_CERT_FILE.

#include "brvmws/wss/ws_client.hpp"
#include "fakes/fake_brvm_server_process.hpp"
#include "om_error.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wss_test {

using namespace std::chrono_literals;
using fakes::brvm_connection_t;
using fakes::brvm_connections_t;

// One PKI per test program. Set before any client makes its TLS context,
// which is when the default trust store reads SSL_CERT_FILE.
inline const fakes::test_pki& pki() {
    static const fakes::test_pki instance;
    static const bool trusted = [] {
        return ::setenv("SSL_CERT_FILE", instance.ca_file().c_str(), 1) == 0;
    }();
    EXPECT_TRUE(trusted);
    return instance;
}

inline boost::system::error_code success() {
    return om::make_error_code(om::errc::success);
}
inline boost::system::error_code generic_error() {
    return om::make_error_code(om::errc::generic);
}

// Short durations: a connect step 5 s, the closing handshake 2 s, and an idle
// time long enough that keep-alive stays out of tests that are not about it.
inline brvmws::ws_durations_t quick(std::chrono::steady_clock::duration step = 5s,
                                    std::chrono::steady_clock::duration handshake = 2s,
                                    std::chrono::steady_clock::duration idle = 60s) {
    return {step, handshake, idle};
}

// What a connection reported to its delegate.
class recorder final : public brvmws::ws_delegate {
public:
    void on_receive(const std::string& text) override {
        const std::lock_guard lock(mutex_);
        texts_.push_back(text);
        changed_.notify_all();
    }
    void on_disconnect() override {
        const std::lock_guard lock(mutex_);
        ++disconnects_;
        changed_.notify_all();
    }

    std::vector<std::string> texts() const {
        const std::lock_guard lock(mutex_);
        return texts_;
    }
    int disconnects() const {
        const std::lock_guard lock(mutex_);
        return disconnects_;
    }
    bool wait_for_texts(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return texts_.size() >= count; });
    }
    bool wait_for_disconnect(std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return disconnects_ > 0; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> texts_;
    int disconnects_ = 0;
};

// Every call of one connect callback.
class connect_outcome {
public:
    void called(const boost::system::error_code& ec) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(ec);
        changed_.notify_all();
    }
    // The first result, once it has come.
    std::optional<boost::system::error_code> wait(std::chrono::milliseconds timeout = 15s) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !calls_.empty(); })) {
            return std::nullopt;
        }
        return calls_.front();
    }
    std::size_t calls() const {
        const std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<boost::system::error_code> calls_;
};

// Predicates over the fake's records.
inline auto upgraded_count(std::size_t count) {
    return [count](const brvm_connections_t& all) {
        std::size_t n = 0;
        for (const auto& c : all) {
            n += c.upgraded && c.open ? 1 : 0;
        }
        return n >= count;
    };
}
inline auto all_closed(std::size_t at_least) {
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
inline auto messages_at_least(std::size_t count) {
    return [count](const brvm_connections_t& all) {
        return !all.empty() && all.back().messages.size() >= count;
    };
}

class wss_fixture : public ::testing::Test {
protected:
    wss_fixture() {
        pki();
        registry_.add<boost::asio::io_context&>(
            service_type::io_context, [this]() -> boost::asio::io_context& { return io_; });
    }

    ~wss_fixture() override {
        const std::string log = log_text();
        if (HasFailure() || std::getenv("WSS_SHOW_LOG") != nullptr) {
            std::cerr << "--- log of the test ---\n" << log;
        }
    }

    void start_server(const std::vector<std::string>& options = {}) {
        server_.emplace(pki().dir(), options);
    }
    fakes::fake_brvm_server& server() { return *server_; }

    std::shared_ptr<brvmws::ws_client>
    make_client(const brvmws::ws_durations_t& durations = quick(),
                const std::string& host = "localhost", const std::string& address = "localhost",
                std::optional<std::uint16_t> port = std::nullopt) {
        const data::config::endpoint_t endpoint{host, address,
                                                port.value_or(server_ ? server_->port() : 0)};
        return std::make_shared<brvmws::ws_client>(registry_, endpoint, delegate_, durations);
    }

    static std::shared_ptr<connect_outcome>
    start_connect(const std::shared_ptr<brvmws::ws_client>& client) {
        auto outcome = std::make_shared<connect_outcome>();
        client->connect([outcome](const boost::system::error_code& ec) { outcome->called(ec); });
        return outcome;
    }

    // Connects and waits for the callback; a missing callback fails the test.
    static boost::system::error_code connect(const std::shared_ptr<brvmws::ws_client>& client) {
        const auto result = start_connect(client)->wait();
        EXPECT_TRUE(result.has_value()) << "no connect callback";
        return result.value_or(boost::asio::error::timed_out);
    }

    // A client that is open, with the fake's side upgraded too.
    std::shared_ptr<brvmws::ws_client>
    open_client(const brvmws::ws_durations_t& durations = quick()) {
        auto client = make_client(durations);
        EXPECT_EQ(connect(client), success());
        EXPECT_TRUE(server().wait_until(upgraded_count(1)));
        return client;
    }

    brvm_connection_t only_connection() {
        const auto all = server().connections();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? brvm_connection_t{} : all.front();
    }

    // Ends the event loop; read the log only after this, once nothing else
    // can write to it.
    void stop_loop() { loop_.stop(); }
    std::string log_text() {
        stop_loop();
        return log_.text();
    }

    test_support::log_capture log_;
    test_support::io_threads loop_{4};
    boost::asio::io_context& io_ = loop_.io();
    service_provider<service_type> registry_;
    std::shared_ptr<recorder> delegate_ = std::make_shared<recorder>();
    std::optional<fakes::fake_brvm_server> server_;
};

} // namespace wss_test
