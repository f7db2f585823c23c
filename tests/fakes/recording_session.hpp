#pragma once

#include "brvmws/session.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace fakes {

// A remote session that records what its device does with it: the handlers
// it was given, every status it was handed and how often it was stopped or
// had its connection closed.
// Tests call the handlers to drive the plugin as the remote server would.
class recording_session final : public brvmws::session {
public:
    void connect() override {}
    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops_;
        changed_.notify_all();
    }
    void update_status(const data::mining::status_t& status) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
        changed_.notify_all();
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ++closes_;
        changed_.notify_all();
    }
    void send_event(const std::string&, int, const std::string&) override {}
    void set_connected_handler(connected_handler handler) override {
        set(connected, std::move(handler));
    }
    void set_bye_handler(bye_handler handler) override { set(bye, std::move(handler)); }
    void set_restart_handler(restart_handler handler) override { set(restart, std::move(handler)); }
    void set_username_handler(username_handler handler) override {
        set(username, std::move(handler));
    }
    void set_worker_handler(worker_handler handler) override { set(worker, std::move(handler)); }
    void set_locate_handler(locate_handler handler) override { set(locate, std::move(handler)); }

    std::vector<data::mining::status_t> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool wait_for_statuses(std::size_t count, std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return statuses_.size() >= count; });
    }
    bool wait_for_stops(int count, std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return stops_ >= count; });
    }
    bool wait_for_closes(int count, std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closes_ >= count; });
    }

    // Set once by the device before the first status; read by tests after.
    connected_handler connected;
    bye_handler bye;
    restart_handler restart;
    username_handler username;
    worker_handler worker;
    locate_handler locate;

private:
    template <typename T> void set(T& slot, T handler) {
        std::lock_guard lock(mutex_);
        slot = std::move(handler);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<data::mining::status_t> statuses_;
    int stops_ = 0;
    int closes_ = 0;
};

} // namespace fakes
