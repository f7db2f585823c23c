#include "config/manager_impl.hpp"

#include "build_config.hpp"
#include "config/codec.hpp"
#include "config/file_io.hpp"
#include "data/device/metadata.hpp"
#include "om_error.hpp"

#include <brv/log/logger.hpp>

#include <boost/asio/post.hpp>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {
namespace {

constexpr std::string_view settings_version = "1.0.0";
constexpr std::string_view default_content = "{}";

boost::system::error_code configuration_error() {
    return om::make_error_code(om::errc::configuration);
}

boost::system::error_code success() {
    return om::make_error_code(om::errc::success);
}

// The server section in use is always the built-in one, whatever the file says.
data::config::endpoint_t builtin_endpoint() {
    return {std::string(om::build::brvmws_host), std::string(om::build::brvmws_host),
            om::build::brvmws_port};
}

// The members of a miner element whose values the log shows: they name the
// entry and say why it was refused, and a "username" on these miners is a
// role ("root", "admin"), not a secret.
bool is_shown_name(std::string_view name) {
    return name == "plugin" || name == "ip" || name == "port" || name == "username";
}

// A miner element that is an object, as the log shows it: compact JSON with
// every member name, but only the first "plugin", "ip", "port" and
// "username" show their value, and only when it is a plain one (a string, a
// number, true, false or null). Every other value is written "***", whatever
// it holds: a hand-typed "pwd", "token" or note may carry a secret, and so
// may an object or array under a shown name, or a later copy of one, which
// the miner is not read from. The log is read by more people than the file,
// which only root may read. Nothing below the element's own members is
// walked, so a deeply nested value cannot exhaust the thread's stack.
std::string object_log_text(const rapidjson::Value& element) {
    constexpr std::string_view mask = "***";
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    std::vector<std::string_view> seen; // shown names met so far
    writer.StartObject();
    for (const auto& member : element.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        const bool first =
            is_shown_name(name) && std::find(seen.begin(), seen.end(), name) == seen.end();
        if (first) {
            seen.push_back(name);
        }
        if (first && !member.value.IsObject() && !member.value.IsArray()) {
            member.value.Accept(writer);
        } else {
            writer.String(mask.data(), static_cast<rapidjson::SizeType>(mask.size()));
        }
    }
    writer.EndObject(element.MemberCount());
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A refused miner element as the log shows it. One that is not an object is
// not shown at all, only its place and kind: a hand-typed
// "root:secret@10.0.0.21:4028" or a list of values has no member names that
// could tell which part is a secret.
std::string invalid_log_text(const rapidjson::Value& element, std::size_t position) {
    if (element.IsObject()) {
        return object_log_text(element);
    }
    return "element " + std::to_string(position) + R"( of "miners" is )" +
           std::string(data::config::kind_of(element)) + ", not an object";
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// Writes the text atomically; failures are logged as "<path>, '<what>'".
boost::system::error_code json_write(const std::string& path, std::string_view text) {
    const file_error error = replace_file(path, text);
    if (!error) {
        return success();
    }
    BRV_LOG_ERROR(path << ", '" << error.what() << "'");
    // Past the rename the new file is what readers see; only its durability
    // is in doubt, and the store's record must match the file.
    return error.replaced ? success() : configuration_error();
}

} // namespace

manager_impl::manager_impl(service_provider<service_type>& provider,
                           const data::config::params& params,
                           std::chrono::steady_clock::duration reload_period)
    : provider_(provider)
    , io_context_(provider_.get<boost::asio::io_context&>(service_type::io_context))
    , strand_(boost::asio::make_strand(io_context_))
    , reload_timer_(strand_)
    , reload_period_(reload_period)
    , params_(std::make_shared<data::config::params>(params))
    , settings_(std::make_shared<const data::config::settings>()) {}

void manager_impl::start(const std::function<void(const boost::system::error_code&)>& done) {
    boost::asio::post(strand_, [self = shared_from_this(), done] {
        BRV_LOG_DEBUG("Initialising configuration manager ...");
        self->running_ = true;
        self->last_failure_.clear();
        self->remove_leftovers();
        auto result = self->settings_load();
        if (!result) {
            self->arm_reload();
            result = self->settings_save(*self->settings_);
        }
        done(result);
    });
}

void manager_impl::stop(const std::function<void()>& done) {
    boost::asio::post(strand_, [self = shared_from_this(), done] {
        self->running_ = false;
        self->reload_timer_.cancel();
        done();
    });
}

void manager_impl::params(
    std::function<void(std::shared_ptr<const data::config::params>)> callback) {
    boost::asio::post(strand_, [self = shared_from_this(), callback = std::move(callback)] {
        callback(self->params_);
    });
}

void manager_impl::settings(
    std::function<void(std::shared_ptr<const data::config::settings>)> callback) {
    boost::asio::post(strand_, [self = shared_from_this(), callback = std::move(callback)] {
        callback(self->settings_);
    });
}

void manager_impl::set_settings(std::shared_ptr<data::config::settings> settings,
                                std::function<void(const boost::system::error_code&)> done) {
    boost::asio::post(strand_, [self = shared_from_this(), settings = std::move(settings),
                                done = std::move(done)]() mutable {
        if (!settings) {
            done(configuration_error());
            return;
        }
        // Whatever the caller filled in, the file and the record name the
        // built-in server, as after every load.
        settings->version = settings_version;
        settings->brvmws = builtin_endpoint();
        const auto result = self->settings_save(*settings);
        if (!result) {
            self->settings_ = std::move(settings);
        }
        done(result);
    });
}

void manager_impl::set_settings(std::shared_ptr<data::config::settings> settings) {
    set_settings(std::move(settings), [](const boost::system::error_code&) {});
}

void manager_impl::unsubscribe(std::weak_ptr<subscriber> subscriber) {
    boost::asio::post(strand_, [self = shared_from_this(), subscriber = std::move(subscriber)] {
        self->subscribers_.erase(subscriber);
    });
}

void manager_impl::subscribe(std::weak_ptr<subscriber> subscriber) {
    boost::asio::post(strand_, [self = shared_from_this(), subscriber = std::move(subscriber)] {
        self->subscribers_.insert(subscriber);
    });
}

void manager_impl::remove_leftovers() {
    const std::string& path = params_->configuration;
    if (path.empty()) {
        return;
    }
    for (const auto& [leftover, error] : remove_temporary_files(path)) {
        if (error) {
            BRV_LOG_ERROR("Failed to remove temporary configuration file "
                          << leftover.string() << ", '" << error.message() << "'");
        } else {
            BRV_LOG_DEBUG("Removed temporary configuration file " << leftover.string());
        }
    }
}

boost::system::error_code manager_impl::settings_load() {
    const std::string& path = params_->configuration;
    if (path.empty()) {
        return configuration_error();
    }

    if (const auto error = ensure_parent_folder(path)) {
        if (first_report_of("folder " + error.message())) {
            BRV_LOG_ERROR("Failed to create configuration directory tree! " << error.message());
        }
        return configuration_error();
    }

    // Only a path where nothing exists gets the default file; anything else
    // there (a folder, a link, a device) is left alone and refused below.
    if (path_is_absent(path) && create_file_exclusively(path, default_content)) {
        BRV_LOG_DEBUG("Created default configuration file " << path);
    }

    const auto content = read_regular_file(path);
    if (!content) {
        if (first_report_of("open")) {
            BRV_LOG_ERROR("Failed to open configuration file " << path);
        }
        return configuration_error();
    }

    const std::uint64_t hash = data::device::fnv1a_64(*content);
    if (hash == content_hash_ && settings_->version == settings_version &&
        settings_->brvmws == builtin_endpoint()) {
        last_failure_.clear();
        return success(); // nothing to apply: the snapshot handed out stays
    }
    // Handed-out snapshots are never changed: build a new record and swap.
    auto working = std::make_shared<data::config::settings>(*settings_);
    if (hash != content_hash_) {
        rapidjson::Document document;
        // Iterative parsing: same strict grammar, but deep nesting in a broken
        // file cannot exhaust the stack. A file that is not valid UTF-8 is
        // refused whole: writing it back would spread the broken bytes.
        document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
            content->data(), content->size());
        if (document.HasParseError()) {
            if (first_report_of("parse " + std::to_string(hash))) {
                BRV_LOG_ERROR("Failed to parse configuration file " << path);
            }
            return configuration_error();
        }
        // Left out of the record, so the rewrite drops them from the file:
        // say which, or an operator's typo silently deletes a miner. Each
        // content is decoded once, so each entry is logged once.
        data::config::decode_report_t report;
        report.invalid_miner = [](const rapidjson::Value& element, std::size_t position) {
            BRV_LOG_ERROR("Invalid miner entry in configuration file: "
                          << brv::log::outside(invalid_log_text(element, position)));
        };
        report.unknown_members = [](const rapidjson::Value& element,
                                    const std::vector<std::string>& names) {
            BRV_LOG_ERROR((names.size() == 1 ? "Unknown member " : "Unknown members ")
                          << brv::log::outside(joined(names))
                          << " in miner entry of configuration file, not kept: "
                          << brv::log::outside(object_log_text(element)));
        };
        // A file of another shape is refused whole and never rewritten: its
        // miners are most likely there under another name or form.
        if (const auto refusal = data::config::decode(document, *working, report)) {
            if (first_report_of("shape " + std::to_string(hash))) {
                BRV_LOG_ERROR("Refused configuration file " << path << ": "
                                                            << brv::log::outside(*refusal));
            }
            return configuration_error();
        }
        if (content_hash_ != 0) {
            // Devices pick the change up only at their next restart; the line
            // tells the operator that the edit was read.
            BRV_LOG_DEBUG("Configuration file changed: " << path);
            boost::asio::post(strand_, [self = shared_from_this()] { self->notify_subscribers(); });
        }
        content_hash_ = hash;
    }
    working->version = settings_version;
    working->brvmws = builtin_endpoint();
    settings_ = std::move(working);
    last_failure_.clear();
    return success();
}

boost::system::error_code manager_impl::settings_save(const data::config::settings& record) {
    const std::string& path = params_->configuration;
    if (path.empty()) {
        return configuration_error();
    }
    const std::string text = data::config::encode_text(record);
    const auto result = json_write(path, text);
    if (!result) {
        // Hash what was written, not what is read back: an edit racing with
        // this save must still count as a change at the next check.
        content_hash_ = data::device::fnv1a_64(text);
        last_failure_.clear();
    }
    return result;
}

void manager_impl::arm_reload() {
    // Setting the expiry cancels a wait that is still pending.
    reload_timer_.expires_after(reload_period_);
    reload_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || !self->running_) {
            return;
        }
        // A failed check has been logged; the check goes on so that a mended
        // file is read again.
        self->settings_load();
        self->arm_reload();
    });
}

void manager_impl::notify_subscribers() {
    for (const auto& entry : subscribers_) {
        if (const auto subscriber = entry.lock()) {
            subscriber->settings_changed();
        }
    }
}

bool manager_impl::first_report_of(std::string failure) {
    if (failure == last_failure_) {
        return false;
    }
    last_failure_ = std::move(failure);
    return true;
}

} // namespace config
