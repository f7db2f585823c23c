/*
 * A fake iPollo miner serves one or two listening ports on a `server_thread`. The first byte of
 * each connection picks the protocol. A "{" starts the command protocol: one JSON value is read,
 * matched exactly against `command_texts`, answered and the connection is closed. Anything else is
 * HTTP with keep-alive: a form login at the LuCI target issues a session cookie, and JSON-RPC
 * calls at the ubus target are checked against the live sessions. Every request becomes an
 * exchange in `impl::exchanges`, and its index is noted in its connection's record; answering sets
 * its status and wakes waiters. Per-command settings in `ipollo_command_t` (refusals, silence, a
 * reply override) decide each answer, with fixture files as the default replies.
 */
#include "fakes/fake_ipollo_miner.hpp"

#include "fakes/connection_base.hpp"
#include "fakes/enum_names.hpp"
#include "fakes/fake_tcp_miner.hpp"
#include "fakes/http_wire.hpp"
#include "fakes/record_store.hpp"
#include "fakes/server_thread.hpp"
#include "support/fixtures.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <rapidjson/document.h>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <utility>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The exact texts the miner's command port answers; anything else is closed
// without a reply, as a request the miner cannot parse would be.
const std::array<std::pair<std::string_view, std::string_view>, 8> command_texts{{
    {"info", R"({"command":"ascset", "parameter":"0,info,null"})"},
    {"summary", R"({"command": "summary"})"},
    {"pools", R"({"command":"pools"})"},
    {"temperatures", R"({"command": "ascset", "parameter": "0,gettsensor,0x04"})"},
    {"fan_speeds", R"({"command": "ascset", "parameter": "0,getfanspeed,0x04"})"},
    {"status", R"({"command": "ascset", "parameter": "0,status,null"})"},
    {"setled", R"({"command": "ascset", "parameter": "0,setled,0x000101f4"})"},
    {"setled", R"({"command": "ascset", "parameter": "0,setled,0x00000000"})"},
}};

// Every command name with the file of its default reply.
const std::array<std::pair<std::string_view, std::string_view>, 9> reply_files{{
    {"info", "info.json"},
    {"summary", "summary.json"},
    {"pools", "pools.json"},
    {"temperatures", "temperatures.json"},
    {"fan_speeds", "fan_speeds.json"},
    {"status", "asc_status.json"},
    {"setled", "setled.json"},
    {"uci", "uci_config.json"},
    {"reboot", "reboot.json"},
}};

// The names `to_string` and `ipollo_cookie_mode_from_string` use, one entry per mode.
constexpr enum_names_t<ipollo_cookie_mode, 5> cookie_mode_names{{
    {ipollo_cookie_mode::session, "session"},
    {ipollo_cookie_mode::upper_case, "upper_case"},
    {ipollo_cookie_mode::no_semicolon, "no_semicolon"},
    {ipollo_cookie_mode::lower_case_field, "lower_case_field"},
    {ipollo_cookie_mode::none, "none"},
}};

constexpr std::string_view login_target = "/cgi-bin/luci";
constexpr std::string_view ubus_target = "/ubus";
constexpr std::string_view method_not_found =
    R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}}])";
// Answered to a /ubus body that `parse_ubus_call` rejects, whether or not the session is live.
constexpr std::string_view parse_error =
    R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}])";

// Compares bytes exactly, so extra whitespace makes a text unknown. Both setled texts map to the
// name "setled".
std::optional<std::string_view> command_of(std::string_view text) {
    for (const auto& [name, request] : command_texts) {
        if (request == text) {
            return name;
        }
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Form decoding as a web server does it: "+" is a blank, "%XX" a byte; a "%"
// without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
    // Example: "a+b%21" becomes "a b!", and "%zz" or a "%4" at the end are copied unchanged.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two hex digits just consumed.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits on "&" and at the first "=". A name without "=" gets an empty value, empty pieces are
// skipped, and emplace keeps the first of duplicate names. For "a=1&&b": piece "a=1", then an
// empty piece, then "b" with `end` clamped from npos to 6, giving {a:"1", b:""}. An empty body
// gives an empty map.
std::map<std::string, std::string> form_fields(std::string_view body) {
    std::map<std::string, std::string> fields;
    std::size_t begin = 0;
    while (begin <= body.size()) {
        const auto end = std::min(body.find('&', begin), body.size());
        const auto pair = body.substr(begin, end - begin);
        const auto equals = pair.find('=');
        if (!pair.empty()) {
            fields.emplace(form_decode(pair.substr(0, equals)),
                           equals == std::string_view::npos ? std::string{}
                                                            : form_decode(pair.substr(equals + 1)));
        }
        begin = end + 1;
    }
    return fields;
}

// What a ubus call asks for: the session id and the call's name.
struct ubus_call_t {
    std::string session;
    std::string name; // "uci", "reboot", or empty for any other call
};

// Accepts only an array whose first element is an object with a "params" array of at least three
// entries, the first a string taken as the session id. Example: [{"params":["id","uci","get",{}]}]
// gives session "id" and name "uci".
std::optional<ubus_call_t> parse_ubus_call(const std::string& body) {
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    if (document.HasParseError() || !document.IsArray() || document.Empty() ||
        !document[0].IsObject()) {
        return std::nullopt;
    }
    const auto params = document[0].FindMember("params");
    if (params == document[0].MemberEnd() || !params->value.IsArray() || params->value.Size() < 3 ||
        !params->value[0].IsString()) {
        return std::nullopt;
    }
    const auto& p = params->value;
    ubus_call_t call;
    call.session.assign(p[0].GetString(), p[0].GetStringLength());
    // An entry that is not a string never matches, so such a call keeps an empty name.
    const auto is = [&p](rapidjson::SizeType i, const char* text) {
        return p[i].IsString() &&
               std::string_view(p[i].GetString(), p[i].GetStringLength()) == text;
    };
    if (is(1, "uci") && is(2, "get")) {
        call.name = "uci";
    } else if (is(1, "system") && is(2, "reboot")) {
        call.name = "reboot";
    }
    return call;
}

} // namespace

std::string_view to_string(ipollo_cookie_mode mode) {
    return name_of(cookie_mode_names, mode);
}

std::optional<ipollo_cookie_mode> ipollo_cookie_mode_from_string(std::string_view name) {
    return value_of(cookie_mode_names, name);
}

struct fake_ipollo_miner::impl {
    class connection;

    // How the fake treats one request of a command.
    struct decision_t {
        // reply sends `text`, refuse sends the refusal text passed to `decide`, and silent sends
        // nothing.
        enum { reply, refuse, silent } kind = reply;
        std::string text;
    };

    server_thread loop;
    std::uint16_t port = 0;
    record_store<ipollo_connection_record_t> records;

    // Guards what follows; taken before the records' own lock, never after.
    mutable std::mutex mutex;
    // Notified on each new exchange and each status change; `wait_until` sleeps on it.
    mutable std::condition_variable exchanged;
    // Seeded from `reply_files`, so `set` accepts only those names; `std::less<>` allows lookup
    // without building a string.
    std::map<std::string, ipollo_command_t, std::less<>> commands;
    std::map<std::string, std::string, std::less<>> default_replies;
    std::string command_refusal;
    std::string ubus_refusal_text;
    ipollo_cookie_mode cookie_mode = ipollo_cookie_mode::session;
    ipollo_ubus_refusal ubus_refusal = ipollo_ubus_refusal::json_rpc;
    std::string username;
    std::string password;
    std::chrono::milliseconds http_delay{0};
    std::optional<std::chrono::milliseconds> session_lifetime;
    // Live sessions and when they expire (never, without a lifetime).
    std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> sessions;
    // Every id ever handed out, kept after expiry and after `expire_sessions`.
    std::vector<std::string> issued;
    std::mt19937_64 random{std::random_device{}()};
    // Every request of every connection in arrival order; an exchange's index equals its
    // `sequence`.
    std::vector<ipollo_exchange_t> exchanges;

    // Event-loop thread only.
    connection_set<connection> live;

    void accepted(tcp::socket socket);

    // Returns the index that `answered` later uses to set the status.
    std::size_t add_exchange(ipollo_exchange_t exchange) {
        std::lock_guard lock{mutex};
        exchange.sequence = exchanges.size();
        exchanges.push_back(std::move(exchange));
        const auto index = exchanges.size() - 1;
        // Under the lock, so that no one sees the exchange without its
        // connection's note of it.
        records.update(exchanges.back().connection, [index](ipollo_connection_record_t& record) {
            record.exchanges.push_back(index);
        });
        exchanged.notify_all();
        return index;
    }

    // Command exchanges get status 1 once their reply is written; HTTP exchanges get the HTTP
    // status.
    void answered(std::size_t exchange, int status) {
        std::lock_guard lock{mutex};
        exchanges[exchange].status = status;
        exchanged.notify_all();
    }

    // A closed connection with its exchanges. On the fake's thread, which
    // makes every exchange, so they are all in.
    ipollo_closed_connection_t closed_connection(const ipollo_connection_record_t& record) const {
        ipollo_closed_connection_t closed{record, {}};
        std::lock_guard lock{mutex};
        for (const auto exchange : record.exchanges) {
            closed.exchanges.push_back(exchanges[exchange]);
        }
        return closed;
    }

    // Under the lock.
    decision_t decide(const std::string& name, const std::string& refusal) {
        auto& command = commands[name];
        if (command.refusals != 0) {
            if (command.refusals > 0) {
                --command.refusals;
            }
            return {decision_t::refuse, refusal};
        }
        if (command.silent) {
            return {decision_t::silent, {}};
        }
        return {decision_t::reply, command.reply.value_or(default_replies[name])};
    }

    decision_t decide_command(const std::string& name) {
        std::lock_guard lock{mutex};
        return decide(name, command_refusal);
    }

    // Under the lock: whether `id` names a live session.
    bool session_alive(const std::string& id) {
        const auto session = sessions.find(id);
        if (session == sessions.end()) {
            return false;
        }
        if (session->second && *session->second <= std::chrono::steady_clock::now()) {
            sessions.erase(session);
            return false;
        }
        return true;
    }

    // Under the lock.
    void renew(const std::string& id) {
        if (session_lifetime) {
            sessions[id] = std::chrono::steady_clock::now() + *session_lifetime;
        } else {
            sessions[id] = std::nullopt;
        }
    }

    // Under the lock.
    std::string new_session() {
        constexpr std::string_view hex = "0123456789abcdef";
        std::string id;
        while (id.size() < 32) {
            id += hex[random() % hex.size()];
        }
        renew(id);
        issued.push_back(id);
        return id;
    }

    // Read under the lock because `set_http_delay` runs on other threads.
    std::chrono::milliseconds delay() const {
        std::lock_guard lock{mutex};
        return http_delay;
    }

    // The answer to one HTTP request; nothing when the fake keeps silent.
    std::optional<std::pair<int, std::string>> answer_http(const http_wire::request_t& request);
    std::pair<int, std::string> login(const std::string& body);
    std::optional<std::pair<int, std::string>> ubus(const std::string& body);
};

// `field` returns an optional, so a missing field never equals the configured value, not even an
// empty password.
std::pair<int, std::string> fake_ipollo_miner::impl::login(const std::string& body) {
    const auto fields = form_fields(body);
    const auto field = [&fields](const char* name) {
        const auto found = fields.find(name);
        return found == fields.end() ? std::optional<std::string>{} : found->second;
    };
    std::lock_guard lock{mutex};
    if (field("luci_username") != username || field("luci_password") != password) {
        return {403, http_wire::response(403, {{"Content-Type", "text/plain"}}, "Forbidden")};
    }
    const std::string attributes = "; path=/cgi-bin/luci/; HttpOnly";
    const http_wire::fields_t location{{"Location", "/cgi-bin/luci/"}};
    auto with = [&location](std::string name, std::string value) {
        auto fields = location;
        fields.emplace_back(std::move(name), std::move(value));
        return http_wire::response(302, fields, "");
    };
    // session and lower_case_field issue a new tracked session. upper_case and no_semicolon send
    // fixed ids that are not in `sessions`, so ubus calls carrying them are refused. none answers
    // 200 without any cookie.
    switch (cookie_mode) {
    case ipollo_cookie_mode::session:
        return {302, with("Set-Cookie", "sysauth=" + new_session() + attributes)};
    case ipollo_cookie_mode::upper_case:
        return {302, with("Set-Cookie", "sysauth=ABC123; path=/")};
    case ipollo_cookie_mode::no_semicolon:
        return {302, with("Set-Cookie", "sysauth=abc123")};
    case ipollo_cookie_mode::lower_case_field:
        return {302, with("set-cookie", "sysauth=" + new_session() + attributes)};
    case ipollo_cookie_mode::none:
        break;
    }
    return {200, http_wire::response(200, {{"Content-Type", "text/html"}}, "<html></html>")};
}

// The body is parsed before the lock is taken. An unknown or expired session keeps the refuse
// decision and leaves the command's counters untouched. A live session with an unknown call gets
// Method not found and is not renewed. Only a reply renews the session.
std::optional<std::pair<int, std::string>> fake_ipollo_miner::impl::ubus(const std::string& body) {
    const http_wire::fields_t json{{"Content-Type", "application/json"}};
    const auto call = parse_ubus_call(body);
    if (!call) {
        return std::pair{200, http_wire::response(200, json, parse_error)};
    }
    std::lock_guard lock{mutex};
    decision_t decision{decision_t::refuse, ubus_refusal_text};
    if (session_alive(call->session)) {
        if (call->name.empty()) {
            return std::pair{200, http_wire::response(200, json, method_not_found)};
        }
        decision = decide(call->name, ubus_refusal_text);
    }
    switch (decision.kind) {
    case decision_t::silent:
        return std::nullopt;
    case decision_t::refuse:
        // Per `ubus_refusal`, a refusal is either a bare 403 or a 200 carrying the refusal JSON.
        if (ubus_refusal == ipollo_ubus_refusal::status_403) {
            return std::pair{
                403, http_wire::response(403, {{"Content-Type", "text/plain"}}, "Forbidden")};
        }
        return std::pair{200, http_wire::response(200, json, decision.text)};
    case decision_t::reply:
        renew(call->session);
        break;
    }
    return std::pair{200, http_wire::response(200, json, decision.text)};
}

// Only POST to the exact targets is routed; any other method, or a target with a query string,
// gets 404.
std::optional<std::pair<int, std::string>>
fake_ipollo_miner::impl::answer_http(const http_wire::request_t& request) {
    if (request.head.method == "POST" && request.head.target == login_target) {
        return login(request.body);
    }
    if (request.head.method == "POST" && request.head.target == ubus_target) {
        return ubus(request.body);
    }
    return std::pair{404, http_wire::response(404, {{"Content-Type", "text/plain"}}, "not found")};
}

// One accepted connection; lives on the fake's event-loop thread. Its first
// byte tells a command ("{") from an HTTP request.
class fake_ipollo_miner::impl::connection : public connection_base<connection, impl> {
public:
    connection(fake_ipollo_miner::impl& owner, tcp::socket socket, std::size_t index,
               std::uint16_t local_port)
        : connection_base(owner, std::move(socket), index)
        , local_port_(local_port) {}

private:
    friend connection_base;

    enum class protocol_t { unknown, command, http };

    // An answer under way closes when it is done; a stalled connection has
    // none.
    bool answering() const { return busy_ && !stalled_; }

    // Every byte is recorded before routing. The protocol is fixed by the first byte of the first
    // non-empty chunk, and later bytes follow it whatever they hold.
    void on_bytes(std::string_view data) {
        if (data.empty()) {
            return;
        }
        owner_.records.update(
            index_, [data](ipollo_connection_record_t& record) { record.received.append(data); });
        if (protocol_ == protocol_t::unknown) {
            protocol_ = data.front() == '{' ? protocol_t::command : protocol_t::http;
        }
        if (protocol_ == protocol_t::command) {
            on_command_bytes(data);
        } else {
            pending_.append(data);
            process_http();
        }
    }

    // The command port reads one JSON value: the client sends neither a
    // terminator nor a half-close.
    void on_command_bytes(std::string_view data) {
        // After one request the command connection reads nothing more; later bytes are recorded
        // above but ignored here.
        if (requested_) {
            return;
        }
        pending_.append(data);
        // `*end` is an offset within this chunk, so the raw text is cut there and trailing bytes
        // are left out. For example, with 10 bytes already pending and a 6-byte chunk ending at
        // offset 4, `raw` is the first 14 of the 16 pending bytes.
        const auto end = matcher_.feed(data);
        if (!end) {
            if (pending_.size() > fake_ipollo_miner::max_request_size) {
                close();
            }
            return;
        }
        requested_ = true;
        ipollo_exchange_t exchange;
        exchange.connection = index_;
        exchange.local_port = local_port_;
        exchange.raw = pending_.substr(0, pending_.size() - data.size() + *end);
        const auto name = command_of(exchange.raw);
        // An unrecognised text is still recorded as an exchange, but it is never marked answered
        // before the close.
        const auto exchange_index = owner_.add_exchange(std::move(exchange));
        if (!name) {
            close();
            return;
        }
        auto decision = owner_.decide_command(std::string(*name));
        // `busy_` stays false and the socket stays open without an answer.
        if (decision.kind == decision_t::silent) {
            return; // held until the peer goes
        }
        busy_ = true;
        out_ = std::move(decision.text);
        // `out_` holds the bytes for the whole async_write. The connection closes after the write
        // either way; only a successful write marks the exchange answered.
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(),
                           exchange_index](const boost::system::error_code& ec, std::size_t) {
                              if (!ec) {
                                  self->owner_.answered(exchange_index, 1);
                              }
                              self->close();
                          });
    }

    // Takes the next complete HTTP request, if any, and answers it.
    void process_http() {
        // One request at a time: while an answer is pending, pipelined bytes wait in `pending_`.
        if (busy_ || closed_) {
            return;
        }
        auto taken = http_wire::take_request(pending_, fake_ipollo_miner::max_request_size,
                                             fake_ipollo_miner::max_request_size);
        if (taken.state == http_wire::take_state::incomplete) {
            return;
        }
        // A malformed or oversized request gets 400 and a close, and it is not recorded as an
        // exchange.
        if (taken.state != http_wire::take_state::complete) {
            busy_ = true;
            send_answer(http_wire::response(400, {{"Content-Type", "text/plain"}}, "bad request"),
                        std::nullopt, true);
            return;
        }
        ipollo_exchange_t exchange;
        exchange.connection = index_;
        exchange.local_port = local_port_;
        exchange.http = true;
        exchange.raw = taken.request.raw;
        exchange.method = taken.request.head.method;
        exchange.target = taken.request.head.target;
        exchange.body = taken.request.body;
        const auto exchange_index = owner_.add_exchange(std::move(exchange));
        busy_ = true;
        // The delay is read once per request; the request is moved into the callback that answers
        // it.
        after(owner_.delay(), [request = std::move(taken.request), exchange_index](
                                  connection& self) { self.answer(request, exchange_index); });
    }

    // When the answer is silent, `busy_` stays true, so `process_http` never takes another request
    // on this connection.
    void answer(const http_wire::request_t& request, std::size_t exchange_index) {
        auto answer = owner_.answer_http(request);
        if (!answer) {
            // Silent: this connection answers nothing more.
            stalled_ = true;
            return;
        }
        send_answer(std::move(answer->second), std::pair{exchange_index, answer->first}, false);
    }

    // After the bytes are sent, the status is recorded first. The connection closes when asked or
    // when the peer has gone; otherwise the next buffered request is taken in a posted handler,
    // after this one returns.
    void send_answer(std::string bytes, std::optional<std::pair<std::size_t, int>> exchange,
                     bool close_after) {
        send(std::move(bytes), [exchange, close_after](connection& self) {
            if (exchange) {
                self.owner_.answered(exchange->first, exchange->second);
            }
            if (close_after || self.peer_gone_) {
                self.close();
                return;
            }
            self.busy_ = false;
            asio::post(self.socket_.get_executor(),
                       [shared = self.shared_from_this()] { shared->process_http(); });
        });
    }

    std::uint16_t local_port_;
    protocol_t protocol_ = protocol_t::unknown;
    std::string pending_;
    brace_matcher matcher_;
    bool requested_ = false;
    bool busy_ = false;
    bool stalled_ = false;
};

// The record is added first so that its index exists for the connection; `local_port` tells which
// listener took the connection.
void fake_ipollo_miner::impl::accepted(tcp::socket socket) {
    boost::system::error_code ignored;
    const auto local_port = socket.local_endpoint(ignored).port();
    ipollo_connection_record_t record;
    record.local_port = local_port;
    live.serve(*this, std::move(socket), records.add(std::move(record)), local_port);
}

// Every command in `reply_files` starts with its fixture reply and default settings. A second
// listener is opened only when `login_port` differs from the main port, and the loop starts after
// all listeners are bound.
fake_ipollo_miner::fake_ipollo_miner(ipollo_options_t options, closed_hook_t on_closed)
    : impl_(std::make_shared<impl>()) {
    const auto read = [](std::string_view file) {
        return test_support::fixture("ipollo/" + std::string(file));
    };
    for (const auto& [name, file] : reply_files) {
        impl_->default_replies.emplace(std::string(name), read(file));
        ipollo_command_t command;
        command.name = name;
        impl_->commands.emplace(std::string(name), std::move(command));
    }
    impl_->command_refusal = read("command_denied.json");
    impl_->ubus_refusal_text = read("ubus_denied.json");
    impl_->username = std::move(options.username);
    impl_->password = std::move(options.password);
    if (on_closed) {
        // The hook attaches the connection's exchanges to its record before calling the user's
        // hook on the fake's thread.
        impl_->records.set_closed_hook([state = impl_.get(), on_closed = std::move(on_closed)](
                                           const ipollo_connection_record_t& record) {
            on_closed(state->closed_connection(record));
        });
    }

    auto on_accept = [state = impl_.get()](tcp::socket socket) {
        state->accepted(std::move(socket));
    };
    impl_->port = impl_->loop.listen(options.address, options.port, on_accept);
    if (options.login_port && *options.login_port != impl_->port) {
        impl_->loop.listen(options.address, *options.login_port, on_accept);
    }
    impl_->loop.start();
}

fake_ipollo_miner::~fake_ipollo_miner() {
    stop();
}

std::uint16_t fake_ipollo_miner::port() const noexcept {
    return impl_->port;
}

// Built once, in `reply_files` order; it includes uci and reboot, which have no command text.
const std::vector<std::string>& fake_ipollo_miner::command_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        for (const auto& [name, file] : reply_files) {
            result.emplace_back(name);
        }
        return result;
    }();
    return names;
}

// Unknown names are rejected. A known name has its whole entry replaced, refusal count included.
bool fake_ipollo_miner::set(ipollo_command_t command) {
    std::lock_guard lock{impl_->mutex};
    const auto found = impl_->commands.find(command.name);
    if (found == impl_->commands.end()) {
        return false;
    }
    found->second = std::move(command);
    return true;
}

// Empty for an unknown name.
std::string fake_ipollo_miner::default_reply(const std::string& name) const {
    std::lock_guard lock{impl_->mutex};
    const auto found = impl_->default_replies.find(name);
    return found == impl_->default_replies.end() ? std::string{} : found->second;
}

void fake_ipollo_miner::set_cookie_mode(ipollo_cookie_mode mode) {
    std::lock_guard lock{impl_->mutex};
    impl_->cookie_mode = mode;
}

void fake_ipollo_miner::set_ubus_refusal(ipollo_ubus_refusal refusal) {
    std::lock_guard lock{impl_->mutex};
    impl_->ubus_refusal = refusal;
}

void fake_ipollo_miner::set_credentials(std::string username, std::string password) {
    std::lock_guard lock{impl_->mutex};
    impl_->username = std::move(username);
    impl_->password = std::move(password);
}

void fake_ipollo_miner::set_http_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock{impl_->mutex};
    impl_->http_delay = delay;
}

void fake_ipollo_miner::set_session_lifetime(std::optional<std::chrono::milliseconds> lifetime) {
    std::lock_guard lock{impl_->mutex};
    impl_->session_lifetime = lifetime;
}

// Drops every live session at once; `issued` keeps its ids.
void fake_ipollo_miner::expire_sessions() {
    std::lock_guard lock{impl_->mutex};
    impl_->sessions.clear();
}

std::vector<std::string> fake_ipollo_miner::issued_sessions() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->issued;
}

std::vector<ipollo_connection_record_t> fake_ipollo_miner::connections() const {
    return impl_->records.copy();
}

std::vector<ipollo_exchange_t> fake_ipollo_miner::exchanges() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->exchanges;
}

// `done` runs with `mutex` held, so it must not call methods of this fake that take that lock; the
// result is the predicate's last value.
bool fake_ipollo_miner::wait_until(
    const std::function<bool(const std::vector<ipollo_exchange_t>&)>& done,
    std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock{impl_->mutex};
    return impl_->exchanged.wait_for(lock, timeout, [&] { return done(impl_->exchanges); });
}

bool fake_ipollo_miner::wait_for_exchanges(std::size_t count,
                                           std::chrono::steady_clock::duration timeout) const {
    return wait_until([count](const auto& exchanges) { return exchanges.size() >= count; },
                      timeout);
}

bool fake_ipollo_miner::wait_for_all_closed(std::chrono::steady_clock::duration timeout) const {
    return impl_->records.wait_for_all_closed(timeout);
}

// Hands the closing of every live connection to `loop.stop`; `live` belongs to the event-loop
// thread.
void fake_ipollo_miner::stop() {
    impl_->loop.stop([state = impl_.get()] { state->live.close_all(); });
}

} // namespace fakes
