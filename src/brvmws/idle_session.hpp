#pragma once

#include "brvmws/session.hpp"

namespace brvmws {

// Stands in for the remote session until the remote link exists: it keeps the
// handlers it is given and neither connects nor sends anything.
class idle_session final : public session {
public:
    void connect() override {}
    void stop() override {}
    void update_status(const data::mining::status_t&) override {}
    void send_event(const std::string&, int, const std::string&) override {}
    void set_connected_handler(connected_handler handler) override { connected_ = std::move(handler); }
    void set_bye_handler(bye_handler handler) override { bye_ = std::move(handler); }
    void set_restart_handler(restart_handler handler) override { restart_ = std::move(handler); }
    void set_username_handler(username_handler handler) override { username_ = std::move(handler); }
    void set_worker_handler(worker_handler handler) override { worker_ = std::move(handler); }
    void set_locate_handler(locate_handler handler) override { locate_ = std::move(handler); }

private:
    connected_handler connected_;
    bye_handler bye_;
    restart_handler restart_;
    username_handler username_;
    worker_handler worker_;
    locate_handler locate_;
};

} // namespace brvmws
