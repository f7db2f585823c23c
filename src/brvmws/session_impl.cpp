/*
 * Keeps one miner logged in as a rig on the remote-management server and turns the server's
 * commands into calls of the device's handlers. Every public operation and report hops onto the
 * strand through on_strand, so members are only touched there. A status drives the connection:
 * do_connect asks the config manager for settings, on_settings builds a client for the current
 * attempt number, on_connected logs the rig in, and each later status sends a state or reconnects
 * when the layout changed. Commands arrive through attempt_delegate, are filtered by attempt
 * number, and use the property and action tables that send_login fills.
 */
#include "brvmws/session_impl.hpp"

#include "brv/log/logger.hpp"
#include "brvmws/rig_model.hpp"
#include "config/manager.hpp"
#include "om_error.hpp"
#include "utils/async_calls.hpp"

#include <boost/asio/dispatch.hpp>

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

namespace brvmws {

namespace {

using completion = std::function<void(const boost::system::error_code&)>;

// Wraps the om error enum as a boost error_code, so every reply carries a matching value and
// message.
boost::system::error_code om_code(om::errc code) {
    return om::make_error_code(code);
}

// Property ids start at 100, action ids at 1; both follow 16-bit counters
// that are never reset. Only two logins' ids are ever in the tables, so a
// counter that wraps never meets an id still in use.
constexpr int first_property_id = 100;
constexpr int first_action_id = 1;

// Calls the setter of kind `Setter` stored in `entry` with `new_value`; an
// entry of another kind is the server's mistake and fails the step.
template <typename Setter, typename T>
void call_setter(const std::any& entry, T new_value, const completion& done) {
    Setter setter;
    try {
        setter = std::any_cast<Setter>(entry);
    } catch (const std::bad_any_cast& e) {
        BRV_LOG_ERROR(e.what());
        done(om_code(om::errc::generic));
        return;
    }
    // `done` is handed on untouched, so the step finishes when the setter calls it, not when this
    // returns.
    setter(std::move(new_value), done);
}

} // namespace

// What the client of one connection attempt reports through. It holds the
// session weakly and tags everything with its attempt, so that the session
// can ignore a client that is no longer its current one.
class session_impl::attempt_delegate final : public delegate {
public:
    attempt_delegate(std::weak_ptr<session_impl> session, std::uint64_t attempt)
        : session_(std::move(session))
        , attempt_(attempt) {}

    // Goes through on_attempt_disconnect rather than the session's on_disconnect, so the end of an
    // old connection cannot tear down a newer one.
    void on_disconnect() override {
        if (const auto session = session_.lock()) {
            session->on_attempt_disconnect(attempt_);
        }
    }
    void on_markets_receive(const markets& message) override {
        forward(message, &session_impl::on_markets_receive);
    }
    void on_sma_receive(const sma& message) override {
        forward(message, &session_impl::on_sma_receive);
    }
    void on_exchange_rates_receive(const exchange_rates& message) override {
        forward(message, &session_impl::on_exchange_rates_receive);
    }
    void on_mining_start_receive(const mining_start& message) override {
        forward(message, &session_impl::on_mining_start_receive);
    }
    void on_mining_stop_receive(const mining_stop& message) override {
        forward(message, &session_impl::on_mining_stop_receive);
    }
    void on_mining_enable_receive(const mining_enable& message) override {
        forward(message, &session_impl::on_mining_enable_receive);
    }
    void on_mining_disable_receive(const mining_disable& message) override {
        forward(message, &session_impl::on_mining_disable_receive);
    }
    void on_mining_set_address_receive(const mining_set_address& message) override {
        forward(message, &session_impl::on_mining_set_address_receive);
    }
    void on_mining_set_worker_name_receive(const mining_set_worker_name& message) override {
        forward(message, &session_impl::on_mining_set_worker_name_receive);
    }
    void on_miner_reset_receive(const miner_reset& message) override {
        forward(message, &session_impl::on_miner_reset_receive);
    }
    void on_set_mutable_receive(const set_mutable& message) override {
        forward(message, &session_impl::on_set_mutable_receive);
    }
    void on_call_action_receive(const call_action& message) override {
        forward(message, &session_impl::on_call_action_receive);
    }
    void on_server_bye_receive(const server_bye& message) override {
        forward(message, &session_impl::on_server_bye_receive);
    }

private:
    // The job captures the message by value because it may run after this call returns, and holds
    // `session` strongly until it has run.
    template <typename Message>
    void forward(const Message& message, void (session_impl::*receive)(const Message&)) {
        if (const auto session = session_.lock()) {
            session->from_attempt(attempt_,
                                  [session, message, receive] { ((*session).*receive)(message); });
        }
    }

    // Weak, so a client that outlives its session does not keep it alive; reports after the
    // session is gone are dropped.
    const std::weak_ptr<session_impl> session_;
    const std::uint64_t attempt_;
};

session_impl::session_impl(service_provider<service_type>& provider, session_options_t options)
    : provider_(provider)
    , options_(std::move(options))
    , io_(provider_.get<boost::asio::io_context&>(service_type::io_context))
    , strand_(boost::asio::make_strand(io_)) {}

// No job posted through on_strand can still be pending here, since each holds a strong reference;
// only the client may still be live.
session_impl::~session_impl() {
    // The connection would otherwise live on through its own pending read and
    // pings, a rig logged in for nobody.
    if (client_) {
        client_->close();
    }
}

// dispatch runs the job inline when already on the strand, so command handlers that call on_strand
// again take no second hop.
template <typename Job> void session_impl::on_strand(Job&& job) {
    boost::asio::dispatch(
        strand_, [self = shared_from_this(), job = std::forward<Job>(job)]() mutable { job(); });
}

// --- brvmws::session ------------------------------------------------------

void session_impl::connect() {
    on_strand([this] { do_connect(); });
}

void session_impl::stop() {
    // stopped_ is set before the connection ends, so no later do_connect on the strand can start
    // another attempt.
    on_strand([this] {
        stopped_ = true;
        end_connection();
    });
}

void session_impl::close() {
    on_strand([this] { end_connection(); });
}

void session_impl::end_connection() {
    state_ = session_state::idle;
    // Also cancels an attempt whose settings answer or connect completion is
    // still to come.
    release_client();
}

void session_impl::update_status(const data::mining::status_t& status) {
    // The copy made for the strand is the one kept.
    on_strand([this, status]() mutable {
        status_ = std::move(status);
        // Example: the login declared two fans and a status has three; the layouts differ,
        // end_connection drops to idle, and the branch below calls do_connect at once, so the new
        // login carries three fans.
        if (state_ == session_state::connected && make_layout(status_) != login_layout_) {
            // Values sent by position against the old login would land under
            // other readings' names: a new connection logs in with the new
            // layout before any of them goes out.
            BRV_LOG_DEBUG("Rig readings changed, logging in again");
            end_connection();
        }
        if (state_ == session_state::connected) {
            send_state();
        } else {
            // While connecting this returns at once; the stored status_ is what the login carries
            // when the connection opens.
            do_connect();
        }
    });
}

void session_impl::send_event(const std::string& first, int level, const std::string& second) {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    event built;
    // A level outside 0..255 is reduced modulo 256, so 300 goes out as 44.
    built.level = static_cast<std::uint8_t>(level);
    // Counts 100-nanosecond ticks since the system clock's epoch; one second is 10,000,000 ticks.
    built.time =
        std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    built.first = second;
    built.second = first;
    // Sent only if a client exists when the job runs; otherwise the event is dropped, not queued.
    on_strand([this, built = std::move(built)] { send(built); });
}

void session_impl::set_connected_handler(connected_handler handler) {
    // A handler set here shapes the next login's properties and actions; a login already sent
    // keeps its set.
    on_strand([this, handler = std::move(handler)] { connected_handler_ = handler; });
}

void session_impl::set_bye_handler(bye_handler handler) {
    on_strand([this, handler = std::move(handler)] { bye_handler_ = handler; });
}

void session_impl::set_restart_handler(restart_handler handler) {
    on_strand([this, handler = std::move(handler)] { restart_handler_ = handler; });
}

void session_impl::set_username_handler(username_handler handler) {
    on_strand([this, handler = std::move(handler)] { username_handler_ = handler; });
}

void session_impl::set_worker_handler(worker_handler handler) {
    on_strand([this, handler = std::move(handler)] { worker_handler_ = handler; });
}

void session_impl::set_locate_handler(locate_handler handler) {
    on_strand([this, handler = std::move(handler)] { locate_handler_ = handler; });
}

// --- connection -------------------------------------------------------------

void session_impl::do_connect() {
    // One attempt at a time: while connecting or connected, a further status opens no second
    // connection.
    if (stopped_ || state_ != session_state::idle) {
        return;
    }
    // If the provider throws, state_ stays idle, so a later status retries.
    std::shared_ptr<config::manager> store;
    try {
        store = provider_.get<std::shared_ptr<config::manager>>(service_type::config_manager);
    } catch (const std::exception& e) {
        BRV_LOG_ERROR("Failed to connect! " << e.what());
        return;
    }
    state_ = session_state::connecting;
    // This number travels through both asynchronous callbacks and is compared when each returns.
    const std::uint64_t attempt = ++attempt_;
    // The settings may be answered on any thread, so the answer is moved onto the strand before it
    // touches the session.
    store->settings([self = shared_from_this(),
                     attempt](std::shared_ptr<const data::config::settings> settings) {
        self->on_strand([self, attempt, settings = std::move(settings)] {
            self->on_settings(attempt, settings);
        });
    });
}

void session_impl::on_settings(std::uint64_t attempt,
                               const std::shared_ptr<const data::config::settings>& settings) {
    // A stale number means the attempt was released since, by stop, close or a disconnect.
    if (attempt != attempt_ || state_ != session_state::connecting) {
        return; // stopped meanwhile
    }
    // Without endpoint settings there is nothing to connect to: back to idle, and the next status
    // asks again.
    if (!settings || !settings->brvmws) {
        state_ = session_state::idle;
        return;
    }
    auto reporter = std::make_shared<attempt_delegate>(weak_from_this(), attempt);
    try {
        // A factory in the options replaces the plain client; if either throws, release_client
        // closes anything half made and moves attempt_ on.
        client_ = options_.make_client
                      ? options_.make_client(provider_, *settings->brvmws, reporter)
                      : std::make_shared<client>(provider_, *settings->brvmws, reporter,
                                                 options_.durations);
    } catch (const std::exception& e) {
        BRV_LOG_ERROR("Failed to connect! " << e.what());
        state_ = session_state::idle;
        release_client();
        return;
    }
    client_delegate_ = std::move(reporter);
    // Weak, so the connect callback keeps no released client alive; on_connected only uses it to
    // close a connection that opened too late.
    const std::weak_ptr<client> made = client_;
    client_->connect(
        [self = shared_from_this(), attempt, made](const boost::system::error_code& ec) {
            self->on_strand([self, attempt, made, ec] { self->on_connected(attempt, made, ec); });
        });
}

void session_impl::on_connected(std::uint64_t attempt, const std::weak_ptr<client>& made,
                                const boost::system::error_code& ec) {
    if (attempt != attempt_) {
        // Stopped while connecting: a connection that opened all the same is
        // closed, and the rig is not logged in.
        if (!ec) {
            if (const auto late = made.lock()) {
                late->close();
            }
        }
        return;
    }
    // A failed connect returns to idle; the next status starts a fresh attempt with a new number.
    if (ec) {
        BRV_LOG_ERROR("Failed to connect! " << ec.message());
        state_ = session_state::idle;
        release_client();
        return;
    }
    // The connected handler runs before the login goes out.
    state_ = session_state::connected;
    if (connected_handler_) {
        connected_handler_();
    }
    send_login();
}

void session_impl::on_disconnect() {
    // This session's own delegate entry ends whatever connection is current, with no attempt
    // check; its clients report through attempt_delegate instead.
    on_strand([this] { end_connection(); });
}

void session_impl::on_attempt_disconnect(std::uint64_t attempt) {
    // The connection is over already; closing its client only ends the
    // client's own watch.
    from_attempt(attempt, [this] { end_connection(); });
}

void session_impl::from_attempt(std::uint64_t attempt, std::function<void()> job) {
    on_strand([this, attempt, job = std::move(job)] {
        // A job is dropped when its attempt was released or no client is held, so an old client's
        // commands never reach the tables or handlers.
        if (attempt == attempt_ && client_) {
            job();
        }
    });
}

void session_impl::release_client() {
    // Moving the number first makes every callback of this attempt already on its way stale.
    ++attempt_;
    if (client_) {
        client_->close();
    }
    client_.reset();
    client_delegate_.reset();
}

// --- login and state ----------------------------------------------------

rig_mutables_t session_impl::mutables() const {
    // Same order as the descriptors in send_login: user name, worker, locate.
    return {static_cast<bool>(username_handler_), static_cast<bool>(worker_handler_),
            static_cast<bool>(locate_handler_)};
}

void session_impl::send_login() {
    const std::weak_ptr<session_impl> weak = weak_from_this();
    std::vector<property_descriptor> properties;
    std::vector<action_descriptor> actions;

    // The ids of this login and of the one before answer; older ones go, so
    // a rig that reconnects at every poll keeps two logins' worth of entries.
    for (const int id : previous_login_.properties) {
        // Example: logins A, B, C in turn. Building C, previous_login_ lists A's ids, so A's
        // entries go; B's become previous and still answer; C's are current.
        properties_.erase(id);
    }
    for (const int id : previous_login_.actions) {
        actions_.erase(id);
    }
    previous_login_ = std::move(current_login_);
    current_login_ = {};

    // Each setter and action calls the handler the session has when the
    // command comes; an id already in a table keeps its first entry.
    const auto next_property_id = [this] {
        // The 16-bit counter is promoted to int: ids run 100 to 65635, then the counter wraps to 0
        // and ids restart at 100.
        const int id = first_property_id + property_counter_++;
        current_login_.properties.push_back(id);
        return id;
    };
    if (username_handler_) {
        const int id = next_property_id();
        properties.push_back(username_property(static_cast<std::uint32_t>(id)));
        // emplace leaves an existing entry in place, so an id still in the table after a wrap
        // keeps its older setter.
        properties_.emplace(
            id, std::any(string_setter([weak](std::string name, property_completion done) {
                if (const auto self = weak.lock()) {
                    self->call_rename_handler(self->username_handler_, name, done);
                }
            })));
    }
    if (worker_handler_) {
        const int id = next_property_id();
        properties.push_back(worker_property(static_cast<std::uint32_t>(id)));
        properties_.emplace(
            id, std::any(string_setter([weak](std::string name, property_completion done) {
                if (const auto self = weak.lock()) {
                    self->call_rename_handler(self->worker_handler_, name, done);
                }
            })));
    }
    if (locate_handler_) {
        const int id = next_property_id();
        properties.push_back(locate_property(static_cast<std::uint32_t>(id)));
        // The handler is read at call time; if it has been cleared since this login, the server
        // gets not_implemented.
        properties_.emplace(id, std::any(bool_setter([weak](bool on, property_completion done) {
                                if (const auto self = weak.lock()) {
                                    const auto handler = self->locate_handler_;
                                    if (!handler) {
                                        done(om_code(om::errc::not_implemented));
                                        return;
                                    }
                                    handler(on, done);
                                }
                            })));
    }
    if (restart_handler_) {
        // Actions have their own counter starting at 1, so a property id and an action id may
        // coincide; they live in separate tables.
        const int id = first_action_id + action_counter_++;
        current_login_.actions.push_back(id);
        actions.push_back(restart_action(static_cast<std::uint32_t>(id)));
        actions_.emplace(id, [weak](const std::vector<value>&, completion done) {
            if (const auto self = weak.lock()) {
                const auto handler = self->restart_handler_;
                if (!handler) {
                    done(om_code(om::errc::not_implemented));
                    return;
                }
                handler(done);
            }
        });
    }

    // mutables() must agree with the properties just built, as the state's mutable values are
    // matched to these descriptors by position.
    login built = make_login(status_, std::move(properties), std::move(actions), mutables());
    // Remembering the login's values lets the first state after it omit them when nothing changed.
    last_mutable_values_ = built.state.mutable_values;
    // Kept so update_status can compare each later layout with what this login declared.
    login_layout_ = {built.optional_dynamic_properties, built.devices};
    send(std::move(built));
}

void session_impl::send_state() {
    miner_state state = make_state(status_, mutables());
    // Unchanged mutable values are left out.
    if (state.mutable_values == last_mutable_values_) {
        // Example: worker name unchanged since the last state, the list is emptied; renamed, the
        // whole list goes out and becomes the new reference.
        state.mutable_values.clear();
    } else {
        last_mutable_values_ = state.mutable_values;
    }
    send(std::move(state));
}

void session_impl::send(message outgoing) {
    // Without a client the message is dropped, not queued: states, events and replies while idle
    // are lost.
    if (client_) {
        client_->send(outgoing);
    }
}

// --- commands ---------------------------------------------------------------

void session_impl::on_markets_receive(const markets&) {}

void session_impl::on_sma_receive(const sma&) {}

void session_impl::on_exchange_rates_receive(const exchange_rates&) {}

void session_impl::on_mining_start_receive(const mining_start& message) {
    reply_not_implemented(message.id);
}

void session_impl::on_mining_stop_receive(const mining_stop& message) {
    reply_not_implemented(message.id);
}

void session_impl::on_mining_enable_receive(const mining_enable& message) {
    reply_not_implemented(message.id);
}

void session_impl::on_mining_disable_receive(const mining_disable& message) {
    reply_not_implemented(message.id);
}

void session_impl::on_miner_reset_receive(const miner_reset& message) {
    reply_not_implemented(message.id);
}

void session_impl::on_mining_set_address_receive(const mining_set_address& message) {
    // The name is copied before the hop; the handler member is read on the strand when the job
    // runs.
    on_strand(
        [this, id = message.id, name = message.username] { rename(id, username_handler_, name); });
}

void session_impl::on_mining_set_worker_name_receive(const mining_set_worker_name& message) {
    on_strand(
        [this, id = message.id, name = message.worker] { rename(id, worker_handler_, name); });
}

void session_impl::on_set_mutable_receive(const set_mutable& message) {
    on_strand([this, message] { set_properties(message); });
}

void session_impl::on_call_action_receive(const call_action& message) {
    on_strand([this, message] { call_action_now(message); });
}

void session_impl::on_server_bye_receive(const server_bye& message) {
    // The rig stays connected and keeps reporting.
    on_strand([this, text = message.message] {
        if (bye_handler_) {
            bye_handler_(text);
        }
    });
}

void session_impl::reply_not_implemented(std::int32_t id) {
    on_strand([this, id] {
        const auto ec = om_code(om::errc::not_implemented);
        send(executed{id, ec.value(), ec.message()});
    });
}

void session_impl::call_rename_handler(const username_handler& handler, const std::string& text,
                                       const property_completion& done) {
    if (!handler) {
        done(om_code(om::errc::not_implemented));
        return;
    }
    // A copy: the handler may be replaced while it runs.
    const username_handler call = handler;
    call(text, done);
}

void session_impl::rename(std::int32_t id, const username_handler& handler,
                          const std::string& text) {
    call_rename_handler(
        handler, text, [self = shared_from_this(), id](const boost::system::error_code& ec) {
            // The handler may call `done` on any thread, so the executed reply is built on the
            // strand; `self` keeps the session alive until then.
            self->on_strand([self, id, ec] { self->send(executed{id, ec.value(), ec.message()}); });
        });
}

void session_impl::set_properties(const set_mutable& message) {
    // Shared so the run's completion, which captures it, keeps the sequencer alive until the last
    // step has finished.
    auto sequencer = std::make_shared<utils::async_sequencer>(io_);
    // One step per property, in ascending id (the map's order); the first
    // failure ends the run.
    for (const auto& [prop_id, new_value] : message.properties) {
        // Each step hops onto the strand before touching properties_, keeping lookups serialized
        // with logins that rewrite the table.
        sequencer->add([self = shared_from_this(), prop_id = prop_id,
                        new_value = new_value](utils::completion done) {
            self->on_strand([self, prop_id, new_value, done = std::move(done)] {
                self->set_property(prop_id, new_value, done);
            });
        });
    }
    // One set_mutable_response answers the whole message, with the first failure's code or
    // success.
    sequencer->run([self = shared_from_this(), sequencer,
                    id = message.id](const boost::system::error_code& ec) {
        self->on_strand([self, id, ec] {
            self->send(set_mutable_response{id, ec.value(), ec.message()});
        });
    });
}

void session_impl::set_property(std::int32_t prop_id, const value& new_value,
                                const completion& done) {
    // An id from a login older than the previous one was erased by send_login and fails here with
    // property_not_found.
    const auto found = properties_.find(prop_id);
    if (found == properties_.end()) {
        BRV_LOG_ERROR("Property id: " << prop_id << " not found!");
        done(om_code(om::errc::property_not_found));
        return;
    }
    // A variant left without a value cannot be visited, so it is refused before std::visit.
    if (new_value.valueless_by_exception()) {
        BRV_LOG_ERROR("Unknown property value type!");
        done(om_code(om::errc::property_value));
        return;
    }
    // A copy of the entry: the setter may run the device's handler, which
    // must not see the table change under it.
    const std::any entry = found->second;
    // The value's kind picks the setter type: int or bool to their setters, anything else to the
    // string setter. Example: true sent for the worker-name id asks for a bool_setter, the entry
    // holds a string_setter, the cast throws, and the step fails with generic.
    std::visit(
        [&entry, &done](const auto& kind) {
            using kind_t = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<kind_t, int>) {
                call_setter<int_setter>(entry, kind, done);
            } else if constexpr (std::is_same_v<kind_t, bool>) {
                call_setter<bool_setter>(entry, kind, done);
            } else {
                call_setter<string_setter>(entry, kind, done);
            }
        },
        new_value);
}

void session_impl::call_action_now(const call_action& message) {
    const auto found = actions_.find(message.action_id);
    if (found == actions_.end()) {
        BRV_LOG_ERROR("Action id: " << message.action_id << " not found!");
        const auto ec = om_code(om::errc::action_not_found);
        send(call_action_response{message.id, ec.value(), ec.message()});
        return;
    }
    // Copied out of the table, so erasing the entry during the call leaves the running handler
    // intact.
    const action_handler handler = found->second;
    // The reply goes through the strand whichever thread calls `done`, and carries the command's
    // id, not the action id.
    handler(message.parameters,
            [self = shared_from_this(), id = message.id](const boost::system::error_code& ec) {
                self->on_strand([self, id, ec] {
                    self->send(call_action_response{id, ec.value(), ec.message()});
                });
            });
}

} // namespace brvmws
