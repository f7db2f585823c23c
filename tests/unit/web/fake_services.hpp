/*
 * Fake config, miner and plugin managers, devices, plugins and network access for tests of the web
 * configurator. Tests set the outcomes beforehand: failing saves, a restart error, which plugin
 * type and host pairs detect, fail or throw, and which addresses answer a ping. Afterwards they
 * read what was done: save and restart counts, probe texts, pinged addresses, the peak of pings in
 * flight, and plugins still alive. Since completions are posted, nothing finishes until the test
 * runs the io_context. The mutexes guard the state that both handlers and test code touch.
 */
#pragma once

// Stand-ins for the services the web configurator reaches through the
// registry. Every completion is posted to the event loop, as the real
// services deliver theirs later on their strands.

#include "config/manager.hpp"
#include "miner/manager.hpp"
#include "plugin/manager.hpp"
#include "web/configurator_impl.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace web_test {

// Turns a generic errc value into an error_code, as the refused detect below needs.
inline boost::system::error_code failure(boost::system::errc::errc_t code) {
    return boost::system::errc::make_error_code(code);
}

// A configuration store whose save can be made to fail.
class fake_store final : public config::manager {
public:
    // Starts with one stored miner of type alpha, so a test can tell whether a save replaced the
    // settings.
    explicit fake_store(boost::asio::io_context& io_context)
        : io_context_(io_context) {
        auto initial = std::make_shared<data::config::settings>();
        initial->version = "1.0.0";
        initial->brvmws = data::config::endpoint_t{"remote.example", "127.0.0.1", 18443};
        initial->miners.insert({"alpha", "10.0.0.9", 1, "old", "old"});
        current_ = initial;
    }

    void start(const std::function<void(const boost::system::error_code&)>& done) override {
        done({});
    }
    void stop(const std::function<void()>& done) override { done(); }
    void
    params(std::function<void(std::shared_ptr<const data::config::params>)> callback) override {
        // No params exist; the callback gets nullptr at once, without posting.
        callback(nullptr);
    }
    void
    settings(std::function<void(std::shared_ptr<const data::config::settings>)> callback) override {
        // current() is read when the posted handler runs, not at the call, so a save whose handler
        // ran earlier is already visible.
        boost::asio::post(io_context_, [this, callback] { callback(current()); });
    }
    void set_settings(std::shared_ptr<data::config::settings> settings,
                      std::function<void(const boost::system::error_code&)> done) override {
        // Every attempt counts in saves_, even a failed one, and current_ changes only on success.
        // done runs after the lock is released, so it may call current() or saves() without
        // deadlocking on the non-recursive mutex.
        boost::asio::post(io_context_, [this, settings, done] {
            boost::system::error_code ec;
            {
                const std::lock_guard lock(mutex_);
                ++saves_;
                ec = save_error_;
                if (!ec) {
                    current_ = settings;
                }
            }
            done(ec);
        });
    }
    void set_settings(std::shared_ptr<data::config::settings> settings) override {
        // Forwards with a no-op completion, so a fire-and-forget save still posts, counts and can
        // fail.
        set_settings(std::move(settings), [](const boost::system::error_code&) {});
    }
    void unsubscribe(std::weak_ptr<config::subscriber>) override {}
    // Subscriptions are dropped, so no subscriber ever hears of a change.
    void subscribe(std::weak_ptr<config::subscriber>) override {}

    // Applies to every later save until called again with an empty code.
    void fail_saves(boost::system::error_code ec) {
        const std::lock_guard lock(mutex_);
        save_error_ = ec;
    }
    std::shared_ptr<const data::config::settings> current() {
        const std::lock_guard lock(mutex_);
        return current_;
    }
    int saves() {
        const std::lock_guard lock(mutex_);
        return saves_;
    }

private:
    boost::asio::io_context& io_context_;
    std::mutex mutex_;
    std::shared_ptr<const data::config::settings> current_;
    boost::system::error_code save_error_;
    int saves_ = 0;
};

// A device with a fixed record. Its error text can be changed by a test while it is being read, so
// both go through the mutex.
class fake_device final : public miner::device {
public:
    fake_device(data::device::metadata_t record, std::optional<std::string> error)
        : record_(std::move(record))
        , error_(std::move(error)) {}

    void start(const std::function<void(const boost::system::error_code&)>& done) override {
        done({});
    }
    void stop() override {}
    void set_metadata_handler(const std::function<void(const metadata_t&)>&) override {}
    data::device::metadata_t metadata() override {
        const std::lock_guard lock(mutex_);
        return record_;
    }
    std::optional<std::string> error() override {
        const std::lock_guard lock(mutex_);
        return error_;
    }
    void set_error(std::optional<std::string> error) {
        const std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }

private:
    std::mutex mutex_;
    data::device::metadata_t record_;
    std::optional<std::string> error_;
};

// N devices in a fixed order and a restart that can be made to fail.
class fake_miners final : public miner::manager {
public:
    explicit fake_miners(boost::asio::io_context& io_context)
        : io_context_(io_context) {}

    void start(const std::function<void(const boost::system::error_code&)>& done) override {
        done({});
    }
    void stop(const std::function<void()>& done) override { done(); }
    void restart(const std::function<void(const boost::system::error_code&)>& done) override {
        // Counted at the call, before the completion is posted. restart_error is read only when
        // the handler runs, so a change made in between still applies.
        ++restarts;
        boost::asio::post(io_context_, [this, done] { done(restart_error); });
    }
    // Returns a copy of list, so the caller holds its own references to the devices.
    std::vector<std::shared_ptr<miner::device>> devices() override { return list; }

    std::vector<std::shared_ptr<miner::device>> list;
    boost::system::error_code restart_error;
    std::atomic<int> restarts{0};

private:
    boost::asio::io_context& io_context_;
};

// What the fake plugins saw, and which (type, address) pairs detect; the
// others are refused unless `failing` gives their error. Those in `throwing`
// throw std::bad_alloc instead.
struct detect_book {
    std::mutex mutex;
    // Keys are (plugin type, host); the port and credentials show only in probes.
    std::set<std::pair<std::string, std::string>> answering;
    std::map<std::pair<std::string, std::string>, boost::system::error_code> failing;
    std::set<std::pair<std::string, std::string>> throwing;
    std::vector<std::string> probes; // "type host:port user/password"
    // made counts constructions and alive counts plugins not yet destroyed, so tests can check
    // that every plugin made was released.
    std::atomic<int> made{0};
    std::atomic<int> alive{0};
};

class fake_plugin final : public plugin::base {
public:
    fake_plugin(boost::asio::io_context& io_context, plugin::metadata_t descriptor,
                std::shared_ptr<detect_book> book)
        : base(io_context)
        , descriptor_(std::move(descriptor))
        , book_(std::move(book)) {
        ++book_->made;
        ++book_->alive;
    }
    ~fake_plugin() override { --book_->alive; }

    void detect(const completion& done) override {
        boost::system::error_code ec = failure(boost::system::errc::connection_refused);
        {
            const std::lock_guard lock(book_->mutex);
            // The probe is recorded before any throw, so even a throwing detect shows in probes.
            book_->probes.push_back(descriptor_.type + " " + host_ + ":" + std::to_string(port_) +
                                    " " + username_ + "/" + password_);
            const std::pair<std::string, std::string> key{descriptor_.type, host_};
            if (book_->throwing.count(key) > 0) {
                // Thrown synchronously out of detect; the lock_guard unlocks during unwinding, and
                // done is never called.
                throw std::bad_alloc();
            }
            if (book_->answering.count(key) > 0) {
                ec = {};
            } else if (const auto failed = book_->failing.find(key);
                       failed != book_->failing.end()) {
                ec = failed->second;
            }
        }
        // Only the result is captured; done runs later, when the io_context runs it.
        boost::asio::post(io_context_, [done, ec] { done(ec); });
    }
    // No optional operation is offered, so reboot and locate are never expected to be chosen.
    bool can_reboot() const override { return false; }
    bool can_set_username() const override { return false; }
    bool can_set_worker() const override { return false; }
    bool can_locate() const override { return false; }
    void reboot(const operation_completion& done) override { done({}); }
    void locate(bool, const operation_completion& done) override { done({}); }
    const plugin::metadata_t& metadata() const override { return descriptor_; }
    void retrieve_data(const completion& done) override { done({}); }
    void publish_status() override {}

private:
    plugin::metadata_t descriptor_;
    std::shared_ptr<detect_book> book_;
};

// Two plugin types, "alpha" (default port 4028) and "beta" (default port 80).
class fake_plugins final : public plugin::manager {
public:
    void start(service_provider<service_type>&,
               const std::function<void(const boost::system::error_code&)>& done) override {
        done({});
    }
    void stop(const std::function<void()>& done) override { done(); }
    std::vector<std::string> names() override { return {"alpha", "beta"}; }
    // Each call builds a fresh plugin sharing book; an unknown type gives nullptr.
    std::shared_ptr<plugin::base> plugin(boost::asio::io_context& io_context,
                                         const std::string& type) override {
        if (type == "alpha") {
            return std::make_shared<fake_plugin>(io_context,
                                                 plugin::metadata_t{"alpha", {}, {}, 4028}, book);
        }
        if (type == "beta") {
            return std::make_shared<fake_plugin>(io_context, plugin::metadata_t{"beta", {}, {}, 80},
                                                 book);
        }
        return nullptr;
    }

    std::shared_ptr<detect_book> book = std::make_shared<detect_book>();
};

// The computer's networks and the ping, with the hosts that answer.
struct fake_network {
    std::mutex mutex;
    std::vector<utils::network::interface::interface_t> interfaces{{"10.77.0.0", 29}};
    // Maps a network text to its addresses; a network not listed yields an empty list.
    std::map<std::string, std::vector<std::string>> ranges;
    std::set<std::string> answering;
    std::set<std::string> throwing; // the ping throws before it starts
    std::vector<std::string> pinged;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
    std::vector<std::string> paced; // addresses of the detects, as they waited

    void ping(boost::asio::io_context& io_context, const std::string& address,
              const std::function<void(bool)>& answered) {
        bool answers = false;
        {
            const std::lock_guard lock(mutex);
            // Checked before anything is recorded, so a throwing address never appears in pinged
            // and leaves in_flight unchanged.
            if (throwing.count(address) > 0) {
                throw std::runtime_error("ping failed to start");
            }
            pinged.push_back(address);
            // in_flight rises at the call and falls only when the posted reply runs, so
            // max_in_flight is the peak number of pings awaiting a reply.
            max_in_flight = std::max(max_in_flight, ++in_flight);
            answers = answering.count(address) > 0;
        }
        boost::asio::post(io_context, [this, answered, answers] {
            {
                const std::lock_guard lock(mutex);
                --in_flight;
            }
            // answered runs outside the lock, so it may start another ping without deadlocking.
            answered(answers);
        });
    }

    web::network_access_t access() {
        // Every lambda captures this, so the fake_network must outlive all use of the returned
        // access. Each lambda reads the shared fields under the mutex.
        web::network_access_t result;
        result.interfaces = [this] {
            const std::lock_guard lock(mutex);
            return interfaces;
        };
        result.addresses = [this](const std::string& network) {
            const std::lock_guard lock(mutex);
            const auto found = ranges.find(network);
            return web::address_list_t::of(found == ranges.end() ? std::vector<std::string>()
                                                                 : found->second);
        };
        result.ping = [this](boost::asio::io_context& io_context, const std::string& address,
                             const std::function<void(bool)>& answered) {
            ping(io_context, address, answered);
        };
        // The cancelled argument is ignored; a scan ping acts exactly like ping.
        result.scan_ping = [this](boost::asio::io_context& io_context, const std::string& address,
                                  const web::network_access_t::cancelled&,
                                  const std::function<void(bool)>& answered) {
            ping(io_context, address, answered);
        };
        // Records the address and grants a permit at once, so no detect ever waits here.
        result.pace = [this](const std::string& address, const web::network_access_t::cancelled&,
                             std::function<void(web::network_access_t::permit)> go) {
            {
                const std::lock_guard lock(mutex);
                paced.push_back(address);
            }
            go(std::make_shared<int>(0));
        };
        return result;
    }
};

} // namespace web_test
