#pragma once

#include "data/mining/status.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

namespace brvmws {

// One miner's presence on the remote-management server as a rig. The device
// sets the handlers once, before its first status, hands in every accepted
// status, closes the session's connection when a poll fails (the next status
// opens a new one) and stops the session when the device stops.
class session {
public:
    using completion = std::function<void(const boost::system::error_code&)>;
    using connected_handler = std::function<void()>;
    using bye_handler = std::function<void(std::string)>;
    using restart_handler = std::function<void(const completion&)>;
    using username_handler = std::function<void(const std::string&, const completion&)>;
    using worker_handler = username_handler;
    using locate_handler = std::function<void(const bool&, const completion&)>;

    virtual ~session() = default;

    virtual void connect() = 0;
    // Ends the session for good: its connection is closed and it never
    // connects again, whatever it is handed later.
    virtual void stop() = 0;
    virtual void update_status(const data::mining::status_t& status) = 0;
    virtual void send_event(const std::string& first, int level, const std::string& second) = 0;
    virtual void set_connected_handler(connected_handler handler) = 0;
    virtual void set_bye_handler(bye_handler handler) = 0;
    virtual void set_restart_handler(restart_handler handler) = 0;
    virtual void set_username_handler(username_handler handler) = 0;
    virtual void set_worker_handler(worker_handler handler) = 0;
    virtual void set_locate_handler(locate_handler handler) = 0;
    // Closes the current connection, if any; the next status opens a new one.
    virtual void close() = 0;
};

} // namespace brvmws
