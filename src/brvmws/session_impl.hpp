#pragma once

#include "brvmws/client.hpp"
#include "brvmws/delegate.hpp"
#include "brvmws/messages.hpp"
#include "brvmws/rig_model.hpp"
#include "brvmws/session.hpp"
#include "data/config/settings.hpp"
#include "data/mining/status.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace brvmws {

enum class session_state : int {
    idle = 0,
    connecting = 1,
    connected = 2,
};

// How a session makes the message client of one connection attempt. The
// service uses make_shared with the session's durations; tests wrap it to see
// each client and the delegate it reports to.
using client_factory = std::function<std::shared_ptr<client>(
    service_provider<service_type>&, const data::config::endpoint_t&, std::shared_ptr<delegate>)>;

struct session_options_t {
    client_durations_t durations;
    // Empty: a plain brvmws::client with `durations`.
    client_factory make_client;
};

// One miner as a rig on the remote-management server. It connects when a
// status arrives and it is idle, logs the rig in after every connection,
// reports the state after every later status and carries out the server's
// commands through the device's handlers, answering each one. A status whose
// readings are laid out otherwise than the login declared them (a fan more
// or less, a board gone, power gone) is not sent against that login: the
// rig connects anew and logs in with the new layout.
//
// Once stopped it never connects again, and a session that goes away closes
// the connection it still has: nothing keeps a rig logged in for a miner the
// service no longer manages.
//
// All of its state lives on its strand: public operations, the settings
// answer, connect completions, the client's reports, the device's handlers
// and every reply run there. Each connection attempt has its own number; the
// client of an attempt reports through a small delegate of that attempt, so
// reports and commands of an earlier client, and completions of an attempt
// that `stop` cancelled, change nothing.
//
// Always owned by a std::shared_ptr (public operations take a strong
// reference to it). Strong references run session -> client -> connection;
// the client reaches back only weakly.
class session_impl final : public session,
                           public delegate,
                           public std::enable_shared_from_this<session_impl> {
public:
    // The setter kinds a property table entry holds, one per value kind.
    using property_completion = std::function<void(const boost::system::error_code&)>;
    using int_setter = std::function<void(int, property_completion)>;
    using bool_setter = std::function<void(bool, property_completion)>;
    using string_setter = std::function<void(std::string, property_completion)>;
    using action_handler = std::function<void(
        const std::vector<value>&, std::function<void(const boost::system::error_code&)>)>;

    explicit session_impl(service_provider<service_type>& provider, session_options_t options = {});
    ~session_impl() override;

    session_impl(const session_impl&) = delete;
    session_impl& operator=(const session_impl&) = delete;

    // brvmws::session
    void connect() override;
    void stop() override;
    void update_status(const data::mining::status_t& status) override;
    void send_event(const std::string& first, int level, const std::string& second) override;
    void set_connected_handler(connected_handler handler) override;
    void set_bye_handler(bye_handler handler) override;
    void set_restart_handler(restart_handler handler) override;
    void set_username_handler(username_handler handler) override;
    void set_worker_handler(worker_handler handler) override;
    void set_locate_handler(locate_handler handler) override;
    void close() override;

    // brvmws::delegate: the end of the current connection and the server's
    // commands.
    void on_disconnect() override;
    void on_markets_receive(const markets& message) override;
    void on_sma_receive(const sma& message) override;
    void on_exchange_rates_receive(const exchange_rates& message) override;
    void on_mining_start_receive(const mining_start& message) override;
    void on_mining_stop_receive(const mining_stop& message) override;
    void on_mining_enable_receive(const mining_enable& message) override;
    void on_mining_disable_receive(const mining_disable& message) override;
    void on_mining_set_address_receive(const mining_set_address& message) override;
    void on_mining_set_worker_name_receive(const mining_set_worker_name& message) override;
    void on_miner_reset_receive(const miner_reset& message) override;
    void on_set_mutable_receive(const set_mutable& message) override;
    void on_call_action_receive(const call_action& message) override;
    void on_server_bye_receive(const server_bye& message) override;

private:
    class attempt_delegate;
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Runs `job` on the strand with a strong reference: at once when already
    // there, else posted.
    template <typename Job> void on_strand(Job&& job);

    void do_connect();
    void on_settings(std::uint64_t attempt,
                     const std::shared_ptr<const data::config::settings>& settings);
    void on_connected(std::uint64_t attempt, const std::weak_ptr<client>& made,
                      const boost::system::error_code& ec);
    void on_attempt_disconnect(std::uint64_t attempt);
    // Runs a report or command of the client of `attempt` on the strand, and
    // only while that client is the current one.
    void from_attempt(std::uint64_t attempt, std::function<void()> job);
    // Ends the current attempt: nothing of it counts any more, and its
    // connection, if one is open, is closed.
    void release_client();
    // Back to idle without a connection.
    void end_connection();

    rig_mutables_t mutables() const;
    void send_login();
    void send_state();
    void send(message message);
    void reply_not_implemented(std::int32_t id);
    void rename(std::int32_t id, const username_handler& handler, const std::string& text);
    static void call_rename_handler(const username_handler& handler, const std::string& text,
                                    const property_completion& done);
    void set_properties(const set_mutable& message);
    void set_property(std::int32_t prop_id, const value& new_value,
                      const std::function<void(const boost::system::error_code&)>& done);
    void call_action_now(const call_action& message);

    service_provider<service_type>& provider_;
    const session_options_t options_;
    boost::asio::io_context& io_;
    strand_t strand_;
    std::shared_ptr<client> client_;
    // The delegate the current client reports through; held here, as the
    // client only holds it weakly.
    std::shared_ptr<delegate> client_delegate_;
    // Number of the current connection attempt; every attempt, stop and
    // release moves it on.
    std::uint64_t attempt_ = 0;
    session_state state_ = session_state::idle;
    // Set by stop(); nothing connects after it.
    bool stopped_ = false;
    data::mining::status_t status_;
    // The layout the current connection's login declared.
    rig_layout_t login_layout_;
    connected_handler connected_handler_;
    bye_handler bye_handler_;
    restart_handler restart_handler_;
    username_handler username_handler_;
    worker_handler worker_handler_;
    locate_handler locate_handler_;
    // Ids are never reset: every login registers its properties and actions
    // anew; those of the previous login keep working, older ones are dropped.
    struct login_ids_t {
        std::vector<int> properties;
        std::vector<int> actions;
    };
    login_ids_t current_login_;
    login_ids_t previous_login_;
    std::uint16_t property_counter_ = 0;
    std::unordered_map<int, std::any> properties_;
    std::uint16_t action_counter_ = 0;
    std::unordered_map<int, action_handler> actions_;
    std::vector<value> last_mutable_values_;
};

} // namespace brvmws
