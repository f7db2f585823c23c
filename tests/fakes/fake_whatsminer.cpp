/*
 * Fakes a miner whose API enciphers its commands, built on fake_tcp_miner whose table stays empty
 * so a responder sends every request to state::respond. A plain request may only ask for a token;
 * the answer carries time, salt and newsalt, and a sign derived from them is recorded. Later
 * requests arrive as {"enc": base64} holding AES-256-ECB ciphertext under the SHA-256 of an
 * MD5-crypt hash of password and salt. The deciphered JSON must carry an issued, unexpired sign
 * and is then answered from fixture replies or per-command overrides, enciphered unless raw. One
 * mutex guards the state, which the hook and responder lambdas share through a shared_ptr.
 */
#include "fakes/fake_whatsminer.hpp"

#include "build_config.hpp"
#include "fakes/enum_names.hpp"
#include "support/fixtures.hpp"

#include <crypt.h>
#include <openssl/evp.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

namespace fakes {

namespace {

using steady = std::chrono::steady_clock;

// Names for the three modes, read in both directions by to_string and whatsminer_mode_from_string.
constexpr enum_names_t<whatsminer_mode, 3> mode_names{{
    {whatsminer_mode::normal, "normal"},
    {whatsminer_mode::plain, "plain"},
    {whatsminer_mode::refuse, "refuse"},
}};

// 64 characters; random_salt draws eight of them for each new salt.
constexpr std::string_view salt_alphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Whole seconds since the epoch as decimal text, for the When fields and the time of every token
// after the first.
std::string when() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

// Built anew on each call so its When is current; sent for a missing or bad token, a plain request
// other than get_token, and in refuse mode.
std::string refusal() {
    return R"({"STATUS":"E","When":)" + when() +
           R"(,"Code":135,"Msg":"check token err","Description":""})";
}

// reply_to's answer for a command with no canned fixture.
std::string unknown_command() {
    return R"({"STATUS":"E","When":)" + when() +
           R"(,"Code":14,"Msg":"invalid cmd","Description":""})";
}

// The 22 hash characters of libcrypt's MD5-crypt ("$1$<salt>$<hash>").
std::string md5_crypt_hash(const std::string& key, const std::string& salt) {
    // crypt_r keeps its working state in this buffer instead of static storage.
    const auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(key.c_str(), ("$1$" + salt).c_str(), data.get());
    // A null result, or one not starting with $, counts as failure and throws.
    if (result == nullptr || result[0] != '$') {
        throw std::runtime_error("crypt_r failed");
    }
    const std::string text = result;
    // Keeps everything after the last $, e.g. $1$salt$HASH gives HASH.
    return text.substr(text.rfind('$') + 1);
}

// Returns the raw digest bytes (32 for SHA-256), not hex; derive_key uses them as the AES-256 key.
std::string sha256(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// Frees its context once on destruction; copying is deleted so no two objects free the same one.
struct cipher_ctx {
    cipher_ctx()
        : ctx(EVP_CIPHER_CTX_new()) {}
    ~cipher_ctx() { EVP_CIPHER_CTX_free(ctx); }
    cipher_ctx(const cipher_ctx&) = delete;
    cipher_ctx& operator=(const cipher_ctx&) = delete;
    EVP_CIPHER_CTX* ctx;
};

// AES-256-ECB without padding over whole blocks; nothing on any failure.
std::optional<std::string> aes(bool encrypt, const std::string& key, const std::string& input) {
    // Padding is turned off, so only whole 16-byte blocks are accepted; other sizes fail before
    // any context is made.
    if (input.size() % 16 != 0) {
        return std::nullopt;
    }
    cipher_ctx c;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const int init = encrypt ? EVP_EncryptInit_ex(c.ctx, EVP_aes_256_ecb(), nullptr, k, nullptr)
                             : EVP_DecryptInit_ex(c.ctx, EVP_aes_256_ecb(), nullptr, k, nullptr);
    if (c.ctx == nullptr || init != 1 || EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
        return std::nullopt;
    }
    // 16 spare bytes give the final call room; the resize below keeps only the n + tail bytes
    // actually written.
    std::string output(input.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    int n = 0;
    int tail = 0;
    const int size = static_cast<int>(input.size());
    const bool ok = encrypt ? EVP_EncryptUpdate(c.ctx, out, &n, in, size) == 1 &&
                                  EVP_EncryptFinal_ex(c.ctx, out + n, &tail) == 1
                            : EVP_DecryptUpdate(c.ctx, out, &n, in, size) == 1 &&
                                  EVP_DecryptFinal_ex(c.ctx, out + n, &tail) == 1;
    if (!ok) {
        return std::nullopt;
    }
    output.resize(static_cast<std::size_t>(n + tail));
    return output;
}

std::string base64(const std::string& data) {
    // EVP_EncodeBlock writes a terminating NUL, hence the +1: 32 bytes need 4 * 11 + 1 = 45, and
    // the 44 written characters are kept.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// Strict: whole groups of four, the alphabet and trailing "=" only.
std::optional<std::string> unbase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Three bytes per four characters is the most the input can yield.
    std::string data(text.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    if (size < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // At most two = are counted. Example: 8 characters ending in == report 6 bytes, cut to 4.
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) {
        ++padding;
    }
    data.resize(static_cast<std::size_t>(size) - padding);
    return data;
}

// Compact form, with no spaces or line ends.
std::string json_text(const rapidjson::Value& value) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer{out};
    value.Accept(writer);
    return {out.GetString(), out.GetSize()};
}

// Nothing unless object is a JSON object whose member is a string; callers compare the result with
// literals, which nothing never equals.
std::optional<std::string> string_member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return std::nullopt;
    }
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return std::nullopt;
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

} // namespace

std::string_view to_string(whatsminer_mode mode) {
    return name_of(mode_names, mode);
}

std::optional<whatsminer_mode> whatsminer_mode_from_string(std::string_view name) {
    return value_of(mode_names, name);
}

struct fake_whatsminer::state {
    // Copies salt from the options so rotate_salt can replace it, fills an empty pool domain from
    // the build configuration, and loads seven canned fixture replies before deriving the key.
    explicit state(whatsminer_options_t o)
        : options(std::move(o))
        , salt(options.salt) {
        if (options.pool_domain.empty()) {
            options.pool_domain = om::build::pool_domain;
        }
        for (const char* cmd :
             {"get_version", "summary", "edevs", "pools", "get_miner_info", "set_led", "reboot"}) {
            std::string reply =
                test_support::fixture(std::string("microbt/") + cmd + ".json", options.pool_domain);
            // The reply ends with its closing brace, as a miner sends it.
            while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
                reply.pop_back();
            }
            canned[cmd] = std::move(reply);
        }
        derive_key();
    }

    // One sign given out by issue_token: its text, when it was issued, and whether expire_tokens
    // has cut it off.
    struct issued_t {
        std::string sign;
        steady::time_point at;
        bool expired = false;
    };

    // What a connection's request held and what the fake replied, kept for its record.
    struct exchange_t {
        std::string command;
        std::string reply;
    };

    whatsminer_options_t options;
    // Fixture replies by command name, filled in the constructor.
    std::map<std::string, std::string> canned;
    closed_hook_t on_closed;

    mutable std::mutex mutex;
    std::string salt;
    std::string key_text;
    std::string key;
    std::vector<issued_t> issued;
    // The first token uses the fixed time and newsalt from the options; every later one uses the
    // current time and a random salt.
    bool first_token = true;
    whatsminer_mode mode = whatsminer_mode::normal;
    // Per-command overrides from set_reply; they replace the fake's own reply text, mode and
    // delay.
    std::map<std::string, whatsminer_reply_t> replies;
    // The LED state that set_led changes and get_miner_info reports.
    std::string ledstat = "auto";
    // Keyed by connection index; respond fills one entry per connection and record_of reads it.
    std::map<std::size_t, exchange_t> exchanges;
    std::mt19937 random{std::random_device{}()};

    // Under the lock, or before the fake serves.
    void derive_key() {
        // key_text feeds every new sign, and key, its SHA-256, enciphers and deciphers; both
        // change with the salt.
        key_text = md5_crypt_hash(options.password, salt);
        key = sha256(key_text);
    }

    std::string random_salt() {
        // Eight characters drawn uniformly with the shared generator, so callers hold the lock.
        std::uniform_int_distribution<std::size_t> pick(0, salt_alphabet.size() - 1);
        std::string text;
        for (int i = 0; i < 8; ++i) {
            text += salt_alphabet[pick(random)];
        }
        return text;
    }

    // A sign stays valid until it is expired or older than token_lifetime; every sign ever issued
    // is scanned, and the salt or key in use plays no part.
    bool valid_sign(const std::string& sign) const {
        const auto now = steady::now();
        for (const auto& token : issued) {
            if (token.sign == sign && !token.expired && now - token.at < options.token_lifetime) {
                return true;
            }
        }
        return false;
    }

    std::string issue_token() {
        // Records the sign md5_crypt_hash(key_text + time, newsalt) with its issue time; the reply
        // returns time, the current salt and newsalt, from which the peer can compute the same
        // sign.
        std::string time = first_token ? options.time : when();
        std::string newsalt = first_token ? options.newsalt : random_salt();
        first_token = false;
        issued.push_back({md5_crypt_hash(key_text + time, newsalt), steady::now(), false});
        return R"({"STATUS":"S","When":)" + when() + R"(,"Code":134,"Msg":{"time":")" + time +
               R"(","salt":")" + salt + R"(","newsalt":")" + newsalt + R"("},"Description":""})";
    }

    // The fake's own reply to an accepted command; LED commands take effect.
    std::string reply_to(const std::string& cmd, const rapidjson::Value& command) {
        // A color sets that color; without one, only a param of auto resets the LED to auto.
        if (cmd == "set_led") {
            if (auto color = string_member(command, "color")) {
                ledstat = *color;
            } else if (string_member(command, "param") == "auto") {
                ledstat = "auto";
            }
        }
        // The canned info reply is parsed afresh each time and its Msg.ledstat replaced, so it
        // shows the current LED state.
        if (cmd == "get_miner_info") {
            rapidjson::Document reply;
            reply.Parse(canned[cmd].c_str());
            reply["Msg"]["ledstat"].SetString(ledstat.c_str(),
                                              static_cast<rapidjson::SizeType>(ledstat.size()),
                                              reply.GetAllocator());
            return json_text(reply);
        }
        const auto found = canned.find(cmd);
        return found != canned.end() ? found->second : unknown_command();
    }

    std::string envelope(const std::string& reply) const {
        std::string padded = reply;
        // NUL padding always adds 1 to 16 bytes: 30 bytes get 2 and 32 bytes get a full 16; the
        // blocks are then enciphered, base64-encoded and wrapped as {"enc":...}.
        padded.append(16 - reply.size() % 16, '\0');
        const auto ciphertext = aes(true, key, padded);
        return R"({"enc":")" + base64(ciphertext.value_or("")) + R"("})";
    }

    // What an enciphered request holds, or nothing when it cannot be read.
    std::optional<std::string> decipher(const rapidjson::Value& request) const {
        // Each step yields nothing if the previous one did: a missing data string, bad base64, or
        // a size that is not whole blocks.
        const auto data = string_member(request, "data");
        const auto ciphertext = data ? unbase64(*data) : std::nullopt;
        auto plaintext = ciphertext ? aes(false, key, *ciphertext) : std::nullopt;
        if (!plaintext) {
            return std::nullopt;
        }
        // Cuts the trailing NULs left by the sender's padding, the same padding envelope adds.
        while (!plaintext->empty() && plaintext->back() == '\0') {
            plaintext->pop_back();
        }
        return plaintext;
    }

    // The answer to `request`; what was seen goes to the record of connection
    // `index`, when there is a connection.
    entry_t respond(const std::string& request, std::optional<std::size_t> index) {
        // The whole answer runs under the lock, so token checks, LED changes and the exchange
        // record happen together.
        const std::lock_guard lock(mutex);
        exchange_t unrecorded;
        // With no index, as from answer, the exchange goes to a local and is dropped; otherwise
        // exchanges[*index] is created on first use.
        exchange_t& exchange = index ? exchanges[*index] : unrecorded;
        entry_t entry{request, {}, reply_mode::reply_then_close, {}, {}};
        rapidjson::Document document;
        document.Parse(request.c_str());
        const bool enveloped =
            !document.HasParseError() && document.IsObject() && document.HasMember("enc");
        // Unparsable text, or an object without enc, is plain: only get_token is served, and an
        // override for it replaces the token reply entirely without issuing a sign.
        if (!enveloped) {
            exchange.command = request;
            if (string_member(document, "cmd") != "get_token") {
                exchange.reply = entry.reply = refusal();
            } else if (const auto found = replies.find("get_token"); found != replies.end()) {
                exchange.reply = entry.reply = found->second.reply;
                entry.mode = found->second.mode;
                entry.delay = found->second.delay;
            } else {
                exchange.reply = entry.reply = issue_token();
            }
            return entry;
        }

        const auto plaintext = decipher(document);
        rapidjson::Document command;
        if (plaintext) {
            command.Parse(plaintext->c_str());
        }
        const bool readable = plaintext && !command.HasParseError();
        if (readable) {
            // Under a wrong key the "command" is random bytes: not worth a record.
            exchange.command = *plaintext;
        }
        const auto token = readable ? string_member(command, "token") : std::nullopt;
        // Refuse mode refuses even a valid sign, while plain get_token requests are still served
        // above.
        if (!token || !valid_sign(*token) || mode == whatsminer_mode::refuse) {
            exchange.reply = entry.reply = refusal();
            return entry;
        }
        const std::string cmd = string_member(command, "cmd").value_or("");
        // reply_to runs even when an override exists, so set_led still changes the LED state; the
        // record keeps the override's text.
        exchange.reply = reply_to(cmd, command);
        // Plain mode or a raw override sends the reply text as is; otherwise it goes out in the
        // envelope.
        bool raw = mode == whatsminer_mode::plain;
        if (const auto found = replies.find(cmd); found != replies.end()) {
            exchange.reply = found->second.reply;
            raw = raw || found->second.raw;
            entry.mode = found->second.mode;
            entry.delay = found->second.delay;
        }
        entry.reply = raw ? exchange.reply : envelope(exchange.reply);
        return entry;
    }

    // The caller holds the lock. A connection with no exchange, because it sent no complete
    // request, keeps command and reply empty.
    whatsminer_record_t record_of(const connection_record_t& connection) const {
        whatsminer_record_t record;
        static_cast<connection_record_t&>(record) = connection;
        if (const auto found = exchanges.find(connection.index); found != exchanges.end()) {
            record.command = found->second.command;
            record.reply = found->second.reply;
        }
        return record;
    }
};

fake_whatsminer::fake_whatsminer(whatsminer_options_t options, closed_hook_t on_closed)
    : state_(std::make_shared<state>(std::move(options))) {
    state_->on_closed = std::move(on_closed);
    // The hook captures the shared_ptr state, which keeps it alive while the hook is held; it
    // locks only to build the record and calls on_closed outside the lock.
    miner_ =
        std::make_unique<fake_tcp_miner>(state_->options.address, state_->options.port,
                                         [state = state_](const connection_record_t& connection) {
                                             if (!state->on_closed) {
                                                 return;
                                             }
                                             whatsminer_record_t record;
                                             {
                                                 const std::lock_guard lock(state->mutex);
                                                 record = state->record_of(connection);
                                             }
                                             state->on_closed(record);
                                         });
    // The table stays empty, so every request reaches respond, which returns an entry rather than
    // nothing.
    miner_->set_responder([state = state_](const std::string& request, std::size_t index) {
        return std::optional<entry_t>(state->respond(request, index));
    });
}

fake_whatsminer::~fake_whatsminer() {
    stop();
}

const std::string& fake_whatsminer::address() const noexcept {
    return miner_->address();
}

std::uint16_t fake_whatsminer::port() const noexcept {
    return miner_->port();
}

// Answers one request text without a connection, so nothing is recorded, though tokens and LED
// changes still take effect.
std::string fake_whatsminer::answer(const std::string& request) {
    return state_->respond(request, std::nullopt).reply;
}

// New get_token requests still issue fresh signs after this.
void fake_whatsminer::expire_tokens() {
    const std::lock_guard lock(state_->mutex);
    for (auto& token : state_->issued) {
        token.expired = true;
    }
}

// Existing signs stay valid, but requests enciphered under the old key no longer decipher and are
// refused.
void fake_whatsminer::rotate_salt() {
    const std::lock_guard lock(state_->mutex);
    state_->salt = state_->random_salt();
    state_->derive_key();
}

void fake_whatsminer::set_mode(whatsminer_mode mode) {
    const std::lock_guard lock(state_->mutex);
    state_->mode = mode;
}

void fake_whatsminer::set_reply(const std::string& cmd, whatsminer_reply_t reply) {
    const std::lock_guard lock(state_->mutex);
    state_->replies.insert_or_assign(cmd, std::move(reply));
}

void fake_whatsminer::erase_reply(const std::string& cmd) {
    const std::lock_guard lock(state_->mutex);
    state_->replies.erase(cmd);
}

void fake_whatsminer::clear_replies() {
    const std::lock_guard lock(state_->mutex);
    state_->replies.clear();
}

std::vector<std::string> fake_whatsminer::issued_signs() const {
    const std::lock_guard lock(state_->mutex);
    std::vector<std::string> signs;
    for (const auto& token : state_->issued) {
        signs.push_back(token.sign);
    }
    return signs;
}

fake_whatsminer::records_t fake_whatsminer::connections() const {
    // The miner's records are copied before the state lock is taken, so the two locks are not held
    // together here.
    const auto connections = miner_->connections();
    const std::lock_guard lock(state_->mutex);
    records_t records;
    for (const auto& connection : connections) {
        records.push_back(state_->record_of(connection));
    }
    return records;
}

bool fake_whatsminer::wait_for_connections(std::size_t count,
                                           std::chrono::steady_clock::duration timeout) const {
    return miner_->wait_for_connections(count, timeout);
}

bool fake_whatsminer::wait_for_closed(std::size_t count,
                                      std::chrono::steady_clock::duration timeout) const {
    return miner_->wait_for_closed(count, timeout);
}

// Delegates to the inner miner; the destructor calls it too.
void fake_whatsminer::stop() {
    miner_->stop();
}

} // namespace fakes
