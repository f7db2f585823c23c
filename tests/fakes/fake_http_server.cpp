/*
 * Serves HTTP from a Boost.Asio event-loop thread, so tests can check a client's Digest login and
 * its handling of odd responses. Each accepted socket gets a record in record_store; its raw
 * bytes, parsed requests and answer statuses are appended there. The test thread changes mode,
 * pages, credentials, challenge, delay and hook under impl's mutex. Each answer copies these into
 * a settings_t and lets decide build the bytes without holding the lock. A connection answers one
 * request at a time: busy_ blocks process until done posts the next round.
 * digest_authorization_valid checks credentials with its own MD5 through OpenSSL EVP.
 */
#include "fakes/fake_http_server.hpp"

#include "fakes/connection_base.hpp"
#include "fakes/enum_names.hpp"
#include "fakes/http_wire.hpp"
#include "fakes/record_store.hpp"
#include "fakes/server_thread.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <openssl/evp.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using http_wire::fields_t;
using http_wire::find_field;
using http_wire::head_t;
using http_wire::iequals;
using http_wire::lower;
using http_wire::reason;
using http_wire::response;
using http_wire::trim;

// The size parameter 16 must equal the number of entries; to_string and http_mode_from_string both
// look names up here.
constexpr enum_names_t<http_mode, 16> mode_names{{
    {http_mode::digest, "digest"},
    {http_mode::no_challenge, "no_challenge"},
    {http_mode::two_cookies, "two_cookies"},
    {http_mode::redirect_with_cookie, "redirect_with_cookie"},
    {http_mode::lower_case_cookie, "lower_case_cookie"},
    {http_mode::wrong_password, "wrong_password"},
    {http_mode::redirect_after_challenge, "redirect_after_challenge"},
    {http_mode::status_403, "status_403"},
    {http_mode::status_404, "status_404"},
    {http_mode::status_500, "status_500"},
    {http_mode::challenge_without_header, "challenge_without_header"},
    {http_mode::challenge_then_close, "challenge_then_close"},
    {http_mode::challenge_then_stall, "challenge_then_stall"},
    {http_mode::silent, "silent"},
    {http_mode::huge_header, "huge_header"},
    {http_mode::huge_body_length, "huge_body_length"},
}};

// The session cookie sent by the cookie modes and by the redirect after a passed challenge.
constexpr std::string_view cookie = "sysauth=abc123; path=/";
// Over the 8 KiB a client allows for a whole response head.
constexpr std::size_t filler_size = 9000;
// Content-Length announced by huge_body_length, whose response then sends no body at all.
constexpr std::string_view huge_length = "9000000";

// The fake hashes on its own, so that it checks the client rather than
// repeating the client's code.
std::string md5_hex(std::string_view data) {
    // MD5 fills 16 of these bytes, giving 32 hex characters. A failed digest returns an empty
    // string, which can never equal a client's response value.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
        return {};
    }
    constexpr std::string_view hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first, so the byte 0xa5 becomes "a5".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

// Builds Digest hash inputs: {"bob", "r", "pw"} becomes "bob:r:pw", and an empty list gives "".
std::string join(std::initializer_list<std::string_view> parts) {
    std::string text;
    bool first = true;
    for (const auto part : parts) {
        if (!first) {
            text += ':';
        }
        first = false;
        text += part;
    }
    return text;
}

// The parameters of a Digest credentials value (after the scheme), names in
// lower case, quoted strings unescaped. Nothing when it is malformed.
std::optional<std::map<std::string, std::string>> digest_parameters(std::string_view text) {
    // Each round skips spaces, tabs and commas, takes the name up to '=' and reads the value. A
    // quoted value may use backslash escapes; an unquoted one runs up to the next comma, space or
    // tab. For example, username="bob", nc=00000001 gives {username: bob, nc: 00000001}.
    std::map<std::string, std::string> parameters;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) {
            ++pos;
        }
        if (pos == text.size()) {
            return parameters;
        }
        const auto equals = text.find('=', pos);
        // A name with no '=' after it makes the whole value malformed.
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        std::string name{trim(text.substr(pos, equals - pos))};
        for (auto& c : name) {
            c = lower(c);
        }
        pos = equals + 1;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
            ++pos;
        }
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                const char c = text[pos++];
                if (c == '\\' && pos < text.size()) {
                    value += text[pos++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            // An opening quote with no closing quote is malformed.
            if (!closed) {
                return std::nullopt;
            }
        } else {
            const auto end = text.find_first_of(", \t", pos);
            value = std::string{
                text.substr(pos, end == std::string_view::npos ? text.npos : end - pos)};
            pos = end == std::string_view::npos ? text.size() : end;
        }
        // An empty name or a repeated name rejects the whole value rather than letting one copy
        // win.
        if (name.empty() || !parameters.emplace(std::move(name), std::move(value)).second) {
            return std::nullopt;
        }
    }
}

// An explicit header text replaces the built value. Otherwise realm "r" and nonce "n" give Digest
// realm="r", nonce="n", qop="auth".
std::string challenge_value(const http_challenge_t& challenge) {
    if (!challenge.header.empty()) {
        return challenge.header;
    }
    return "Digest realm=\"" + challenge.realm + "\", nonce=\"" + challenge.nonce +
           "\", qop=\"auth\"";
}

// What follows an answer on its connection.
enum class after_t { keep, close, stall };

// status is written into the request's record; bytes is the whole response sent.
struct answer_t {
    int status = 0;
    std::string bytes;
    after_t after = after_t::keep;
};

// Everything one answer depends on, copied under the lock.
struct settings_t {
    http_mode mode = http_mode::digest;
    http_credentials_t credentials;
    http_challenge_t challenge;
    std::optional<http_page_t> page;
    std::chrono::milliseconds delay{0};
};

// A target with no page set gets a plain 404 "not found".
answer_t page_answer(const settings_t& settings) {
    if (!settings.page) {
        return {404, response(404, {{"Content-Type", "text/plain"}}, "not found")};
    }
    fields_t fields{{"Content-Type", settings.page->content_type}};
    if (!settings.page->set_cookie.empty()) {
        fields.emplace_back("Set-Cookie", settings.page->set_cookie);
    }
    return {200, response(200, fields, settings.page->body)};
}

// The answer of a page-less 200 mode: the page's body, or none.
std::string body_of(const settings_t& settings) {
    return settings.page ? settings.page->body : std::string{};
}

answer_t challenge_answer(const settings_t& settings, after_t after) {
    return {401, response(401, {{"WWW-Authenticate", challenge_value(settings.challenge)}}, ""),
            after};
}

// The answer to one request, or nothing when the fake keeps silent.
std::optional<answer_t> decide(const settings_t& settings, const head_t& head) {
    switch (settings.mode) {
    case http_mode::silent:
        return std::nullopt;
    case http_mode::no_challenge:
        return page_answer(settings);
    case http_mode::two_cookies:
        return answer_t{200, response(200,
                                      {{"Content-Type", "text/plain"},
                                       {"Set-Cookie", std::string{cookie}},
                                       {"Set-Cookie", "b=2"}},
                                      body_of(settings))};
    case http_mode::lower_case_cookie:
        return answer_t{
            200,
            response(200, {{"Content-Type", "text/plain"}, {"set-cookie", std::string{cookie}}},
                     body_of(settings))};
    case http_mode::redirect_with_cookie:
        return answer_t{
            302, response(302, {{"Location", "/"}, {"Set-Cookie", std::string{cookie}}}, "")};
    case http_mode::status_403:
    case http_mode::status_404:
    case http_mode::status_500: {
        // Only these three modes reach this case, so anything not 403 or 404 is 500.
        const int status = settings.mode == http_mode::status_403   ? 403
                           : settings.mode == http_mode::status_404 ? 404
                                                                    : 500;
        return answer_t{status, response(status, {{"Content-Type", "text/plain"}}, reason(status))};
    }
    case http_mode::challenge_without_header:
        return answer_t{401, response(401, {}, "")};
    // A 9000-byte header field pushes the head past what a client accepts.
    case http_mode::huge_header:
        return answer_t{200, response(200,
                                      {{"Content-Type", "text/plain"},
                                       {"X-Filler", std::string(filler_size, 'a')}},
                                      body_of(settings))};
    case http_mode::huge_body_length:
        // Announces 9000000 body bytes and sends none, then stalls, so later requests on the
        // connection are never answered.
        return answer_t{200, response(200, {{"Content-Type", "text/plain"}}, "", huge_length),
                        after_t::stall};
    case http_mode::digest:
    case http_mode::wrong_password:
    case http_mode::redirect_after_challenge:
    case http_mode::challenge_then_close:
    case http_mode::challenge_then_stall:
        break;
    }

    const auto* authorization = find_field(head, "Authorization");
    const bool authorized = settings.mode != http_mode::wrong_password && authorization &&
                            digest_authorization_valid(*authorization, head.method, head.target,
                                                       settings.credentials, settings.challenge);
    if (!authorized) {
        return challenge_answer(settings,
                                settings.mode == http_mode::challenge_then_close   ? after_t::close
                                : settings.mode == http_mode::challenge_then_stall ? after_t::stall
                                                                                   : after_t::keep);
    }
    if (settings.mode == http_mode::redirect_after_challenge) {
        return answer_t{
            302, response(302, {{"Location", "/"}, {"Set-Cookie", std::string{cookie}}}, "")};
    }
    return page_answer(settings);
}

} // namespace

std::string_view to_string(http_mode mode) {
    return name_of(mode_names, mode);
}

std::optional<http_mode> http_mode_from_string(std::string_view name) {
    return value_of(mode_names, name);
}

// The value must start with "Digest", in any case, followed by a space or tab. username, realm,
// nonce and uri must equal the credentials, the challenge and the request target exactly. With qop
// present, the expected response is MD5(HA1:nonce:nc:cnonce:qop:HA2), and nc and cnonce are
// required; without qop it is MD5(HA1:nonce:HA2).
bool digest_authorization_valid(std::string_view authorization, std::string_view method,
                                std::string_view target, const http_credentials_t& credentials,
                                const http_challenge_t& challenge) {
    const auto value = trim(authorization);
    constexpr std::string_view scheme = "Digest";
    // The size test also rejects a bare "Digest" with nothing after it.
    if (value.size() <= scheme.size() || !iequals(value.substr(0, scheme.size()), scheme) ||
        (value[scheme.size()] != ' ' && value[scheme.size()] != '\t')) {
        return false;
    }
    const auto parameters = digest_parameters(value.substr(scheme.size()));
    if (!parameters) {
        return false;
    }
    const auto get = [&](const char* name) -> const std::string* {
        const auto it = parameters->find(name);
        return it == parameters->end() ? nullptr : &it->second;
    };
    const auto* username = get("username");
    const auto* realm = get("realm");
    const auto* nonce = get("nonce");
    const auto* uri = get("uri");
    const auto* response_value = get("response");
    if (!username || !realm || !nonce || !uri || !response_value ||
        *username != credentials.username || *realm != challenge.realm ||
        *nonce != challenge.nonce || *uri != target) {
        return false;
    }
    // HA1 = MD5(username:realm:password) and HA2 = MD5(method:uri), both as lower-case hex.
    const auto ha1 = md5_hex(join({*username, *realm, credentials.password}));
    const auto ha2 = md5_hex(join({method, *uri}));
    std::string expected;
    if (const auto* qop = get("qop")) {
        const auto* nc = get("nc");
        const auto* cnonce = get("cnonce");
        if (!nc || !cnonce) {
            return false;
        }
        expected = md5_hex(join({ha1, *nonce, *nc, *cnonce, *qop, ha2}));
    } else {
        expected = md5_hex(join({ha1, *nonce, ha2}));
    }
    // An empty expected value means hashing failed, so the login is refused.
    return !expected.empty() && *response_value == expected;
}

// Shared by the public object, the listener callback and every connection. The fields from mutex
// to on_request are written by the test thread and read under the lock on the loop thread.
struct fake_http_server::impl {
    class connection;

    server_thread loop;
    std::string address;
    std::uint16_t port = 0;
    record_store<http_connection_record_t> records;

    mutable std::mutex mutex;
    http_mode mode = http_mode::digest;
    http_credentials_t credentials;
    http_challenge_t challenge;
    std::map<std::string, http_page_t> pages;
    std::chrono::milliseconds delay{0};
    request_hook_t on_request;

    // Event-loop thread only.
    connection_set<connection> live;

    // Returned by copy, so the hook runs without the lock held.
    request_hook_t request_hook() const {
        std::lock_guard lock{mutex};
        return on_request;
    }

    // Pages are found by exact target string, so "/a?x=1" and "/a" are different pages.
    settings_t settings(const std::string& target) const {
        std::lock_guard lock{mutex};
        settings_t copy{mode, credentials, challenge, std::nullopt, delay};
        if (const auto it = pages.find(target); it != pages.end()) {
            copy.page = it->second;
        }
        return copy;
    }
};

// One accepted connection; lives on the fake's event-loop thread. Requests
// are answered one after the other, in order.
class fake_http_server::impl::connection : public connection_base<connection, impl> {
public:
    using connection_base::connection_base;

private:
    friend connection_base;

    struct request_t {
        head_t head;
        std::size_t record = 0; // index in the connection record's requests
    };

    // An answer under way closes when it is done.
    bool answering() const { return busy_; }

    // Every byte is recorded before parsing, so a malformed or oversized request still shows in
    // received.
    void on_bytes(std::string_view data) {
        pending_.append(data);
        owner_.records.update(
            index_, [&](http_connection_record_t& record) { record.received.append(data); });
        process();
    }

    // Takes the next complete request, if any, and answers it.
    void process() {
        // While an answer is under way, later pipelined requests wait in pending_ and are taken
        // one by one in arrival order.
        if (busy_ || closed_) {
            return;
        }
        auto taken = http_wire::take_request(pending_, fake_http_server::max_head_size,
                                             fake_http_server::max_body_size);
        // A head or body over the limits closes the connection with no answer; a malformed head
        // gets a 400.
        if (taken.state == http_wire::take_state::too_large) {
            close();
            return;
        }
        if (taken.state == http_wire::take_state::malformed) {
            reject();
            return;
        }
        if (taken.state == http_wire::take_state::incomplete) {
            return;
        }
        http_request_record_t record;
        record.raw = std::move(taken.request.raw);
        record.method = taken.request.head.method;
        record.target = taken.request.head.target;
        record.body = std::move(taken.request.body);

        // The index lets answer write the status into this request's record later, even after more
        // requests have been added.
        std::size_t index = 0;
        owner_.records.update(index_, [&](http_connection_record_t& connection) {
            connection.requests.push_back(record);
            index = connection.requests.size() - 1;
        });
        // The hook runs on the event-loop thread, after the request is recorded and before it is
        // answered.
        if (const auto hook = owner_.request_hook()) {
            hook(record);
        }
        busy_ = true;
        respond(request_t{std::move(taken.request.head), index});
    }

    void respond(request_t request) {
        const auto settings = owner_.settings(request.head.target);
        // Once stalled, each later request is still recorded but is only marked done, with no
        // answer and no status.
        if (stalled_) {
            done();
            return;
        }
        if (settings.delay.count() <= 0) {
            answer(settings, request);
            return;
        }
        // The delay is the one in force when the request arrived.
        after(settings.delay, [request = std::move(request)](connection& self) {
            // The settings of the moment of answering.
            self.answer(self.owner_.settings(request.head.target), request);
        });
    }

    void answer(const settings_t& settings, const request_t& request) {
        auto answer = decide(settings, request.head);
        // A silent mode sends nothing, and the record's status keeps its default.
        if (!answer) {
            done();
            return;
        }
        owner_.records.update(index_, [&](http_connection_record_t& connection) {
            connection.requests[request.record].status = answer->status;
        });
        send_answer(std::move(answer->bytes), answer->after);
    }

    // A head that is no HTTP request: 400, then close.
    void reject() {
        // busy_ stops further parsing, and clearing pending_ drops whatever followed the bad head.
        busy_ = true;
        pending_.clear();
        send_answer(response(400, {{"Content-Type", "text/plain"}}, "bad request"), after_t::close);
    }

    void send_answer(std::string bytes, after_t after) {
        // The continuation runs once the bytes are sent: close, or mark stalled and move on.
        send(std::move(bytes), [after](connection& self) {
            if (after == after_t::close) {
                self.close();
                return;
            }
            if (after == after_t::stall) {
                self.stalled_ = true;
            }
            self.done();
        });
    }

    // The current request is answered (or deliberately not); on to the next.
    void done() {
        // If the peer has hung up, no further request is read and the connection closes.
        busy_ = false;
        if (peer_gone_) {
            close();
            return;
        }
        // Posting instead of calling process directly keeps silent or stalled answers, which call
        // done at once, from re-entering process through a chain of pipelined requests.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->process(); });
    }

    std::string pending_;
    bool busy_ = false;
    bool stalled_ = false;
};

fake_http_server::fake_http_server(http_server_options_t options, closed_hook_t on_closed)
    : impl_(std::make_shared<impl>()) {
    impl_->address = options.address;
    impl_->credentials = std::move(options.credentials);
    impl_->challenge = std::move(options.challenge);
    impl_->records.set_closed_hook(std::move(on_closed));
    // listen runs before start; each accepted socket gets a fresh empty record and is served with
    // that record's index.
    impl_->port = impl_->loop.listen(
        options.address, options.port, [state = impl_.get()](tcp::socket socket) {
            state->live.serve(*state, std::move(socket), state->records.add({}));
        });
    impl_->loop.start();
}

fake_http_server::~fake_http_server() {
    // Stops the loop and closes live connections while impl_ is still alive, since the listener
    // callback holds a raw pointer into it.
    stop();
}

const std::string& fake_http_server::address() const noexcept {
    return impl_->address;
}

std::uint16_t fake_http_server::port() const noexcept {
    return impl_->port;
}

// Setters take effect for the next answer decided, including a delayed answer whose settings are
// read again when its delay ends.
void fake_http_server::set_mode(http_mode mode) {
    std::lock_guard lock{impl_->mutex};
    impl_->mode = mode;
}

void fake_http_server::set_page(const std::string& target, http_page_t page) {
    std::lock_guard lock{impl_->mutex};
    // insert_or_assign replaces any page already set for the target.
    impl_->pages.insert_or_assign(target, std::move(page));
}

void fake_http_server::set_page(const std::string& target, std::string body,
                                std::string content_type) {
    // A page set this way sends no Set-Cookie.
    set_page(target, http_page_t{std::move(body), std::move(content_type), {}});
}

void fake_http_server::erase_page(const std::string& target) {
    std::lock_guard lock{impl_->mutex};
    impl_->pages.erase(target);
}

void fake_http_server::clear_pages() {
    std::lock_guard lock{impl_->mutex};
    impl_->pages.clear();
}

void fake_http_server::set_credentials(http_credentials_t credentials) {
    std::lock_guard lock{impl_->mutex};
    impl_->credentials = std::move(credentials);
}

void fake_http_server::set_challenge(http_challenge_t challenge) {
    std::lock_guard lock{impl_->mutex};
    impl_->challenge = std::move(challenge);
}

void fake_http_server::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock{impl_->mutex};
    impl_->delay = delay;
}

void fake_http_server::set_request_hook(request_hook_t hook) {
    std::lock_guard lock{impl_->mutex};
    impl_->on_request = std::move(hook);
}

fake_http_server::records_t fake_http_server::connections() const {
    return impl_->records.copy();
}

bool fake_http_server::wait_until(const std::function<bool(const records_t&)>& done,
                                  std::chrono::steady_clock::duration timeout) const {
    return impl_->records.wait_until(done, timeout);
}

bool fake_http_server::wait_for_connections(std::size_t count,
                                            std::chrono::steady_clock::duration timeout) const {
    return impl_->records.wait_for_count(count, timeout);
}

bool fake_http_server::wait_for_closed(std::size_t count,
                                       std::chrono::steady_clock::duration timeout) const {
    return impl_->records.wait_for_closed(count, timeout);
}

bool fake_http_server::wait_for_requests(std::size_t count,
                                         std::chrono::steady_clock::duration timeout) const {
    // Adds up the requests of all connections, open and closed, so count=2 holds for one
    // connection with two requests or two connections with one request each.
    return wait_until(
        [count](const records_t& records) {
            std::size_t requests = 0;
            for (const auto& record : records) {
                requests += record.requests.size();
            }
            return requests >= count;
        },
        timeout);
}

void fake_http_server::stop() {
    // close_all is handed to the loop's stop, since the live set is touched only from the
    // event-loop thread.
    impl_->loop.stop([state = impl_.get()] { state->live.close_all(); });
}

} // namespace fakes
