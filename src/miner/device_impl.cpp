/*
 * Joins one configured miner's plugin to its remote session. start gets the plugin and lets the
 * session's bye and connected handlers set or clear the error text. It also lends the session the
 * plugin operations the plugin supports and routes plugin statuses and errors back here before
 * starting the plugin. A status with a mining address and the build's pool domain reaches the
 * metadata handler and the session; other outcomes become the error text, and a plugin error also
 * closes the session. mutex_ guards that text, the handler and the stop flag.
 */
#include "miner/device_impl.hpp"

#include "brv/log/logger.hpp"
#include "build_config.hpp"
#include "om_error.hpp"
#include "plugin/manager.hpp"

#include <boost/asio/io_context.hpp>

namespace miner {

// The session is taken once, at construction, so start, stop and every callback use the same one.
device_impl::device_impl(service_provider<service_type>& provider,
                         const data::device::metadata_t& metadata)
    : provider_(provider)
    , metadata_(metadata)
    , session_(provider.get<std::shared_ptr<brvmws::session>>(service_type::remote_session)) {}

// Calls done before returning on both paths; the manager relies on this to leave a failed device
// out of its table.
void device_impl::start(const std::function<void(const boost::system::error_code&)>& done) {
    auto plugins = provider_.get<std::shared_ptr<plugin::manager>>(service_type::plugin_manager);
    auto& io = provider_.get<boost::asio::io_context&>(service_type::io_context);
    plugin_ = plugins->plugin(io, metadata_.plugin);
    // On this path no session or plugin handler is installed, and stop later skips the plugin.
    if (!plugin_) {
        done(om::make_error_code(om::errc::plugin_instantiate));
        return;
    }

    // Handlers hold only a weak reference, so a released device is not kept alive by its session
    // or plugin. A device not owned by a shared_ptr gets an empty weak_ptr, and its handlers then
    // do nothing.
    const std::weak_ptr<device_impl> weak = weak_from_this();
    session_->set_bye_handler([weak](std::string text) {
        if (auto self = weak.lock()) {
            self->on_session_error(std::move(text));
        }
    });
    session_->set_connected_handler([weak] {
        if (auto self = weak.lock()) {
            self->on_session_clear();
        }
    });
    hand_session_the_plugin_operations();

    plugin_->status_handler = [weak](data::mining::status_t&& status) {
        if (auto self = weak.lock()) {
            self->on_plugin_status(std::move(status));
        }
    };
    plugin_->error_handler = [weak](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) {
            self->on_plugin_error(ec);
        }
    };
    // The handlers are in place before the plugin starts, so its first status or error already
    // reaches this device.
    plugin_->configure({metadata_.ip, metadata_.port}, {metadata_.username, metadata_.password});
    plugin_->start();
    done(om::make_error_code(om::errc::success));
}

void device_impl::hand_session_the_plugin_operations() {
    // The session's handlers keep the plugin alive; they never hold the device.
    using completion = brvmws::session::completion;
    const std::shared_ptr<plugin::base> plugin = plugin_;
    // Only operations the plugin reports as supported get a handler; the session's other handlers
    // are left unset here.
    if (plugin->can_reboot()) {
        session_->set_restart_handler([plugin](const completion& done) {
            plugin->reboot([done](boost::system::error_code ec) { done(ec); });
        });
    }
    if (plugin->can_set_username()) {
        session_->set_username_handler([plugin](const std::string& name, const completion& done) {
            plugin->set_username(name, [done](boost::system::error_code ec) { done(ec); });
        });
    }
    if (plugin->can_set_worker()) {
        session_->set_worker_handler([plugin](const std::string& name, const completion& done) {
            plugin->set_worker(name, [done](boost::system::error_code ec) { done(ec); });
        });
    }
    if (plugin->can_locate()) {
        session_->set_locate_handler([plugin](const bool& on, const completion& done) {
            plugin->locate(on, [done](boost::system::error_code ec) { done(ec); });
        });
    }
}

void device_impl::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // A poll reply already queued on the plugin's strand still completes
    // after this: it finds the device stopped, and the session would not
    // connect for it anyway.
    session_->stop();
    // Null when start found no plugin or was never called.
    if (plugin_) {
        plugin_->stop();
    }
}

void device_impl::set_metadata_handler(const std::function<void(const metadata_t&)>& handler) {
    std::lock_guard lock(mutex_);
    metadata_handler_ = handler;
}

data::device::metadata_t device_impl::metadata() {
    return metadata_;
}

std::optional<std::string> device_impl::error() {
    std::lock_guard lock(mutex_);
    return error_;
}

void device_impl::set_error(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
}

bool device_impl::stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void device_impl::on_plugin_status(data::mining::status_t&& status) {
    if (stopped()) {
        return;
    }
    const std::string& type = plugin_->metadata().type;
    if (status.user.empty()) {
        BRV_LOG_ERROR("Mining address empty! " << type << " " << status.ip);
        set_error("Mining address empty");
        return;
    }
    // Case-sensitive, anywhere in the URL: a miner mining elsewhere is not
    // reported to the remote server.
    if (status.pool.find(om::build::pool_domain) == std::string::npos) {
        BRV_LOG_ERROR("Miner " << type << " " << status.ip
                               << " is not mining on Brivane pool! Configured pool: "
                               << brv::log::outside(status.pool));
        set_error("Not mining on Brivane pool");
        return;
    }
    status.worker_name = status.worker;

    std::function<void(const metadata_t&)> handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied under the lock and called outside it. mutex_ is not recursive, so
        // a handler that calls error() on this device would otherwise deadlock.
        handler = metadata_handler_;
    }
    if (handler) {
        handler({status.user, status.worker_name, status.ip});
    }
    // The error clears only after both checks pass, and before the status reaches the session.
    set_error(std::nullopt);
    session_->update_status(status);
}

void device_impl::on_plugin_error(const boost::system::error_code& ec) {
    if (stopped()) {
        return;
    }
    set_error(ec.message());
    // The next accepted status connects again.
    session_->close();
}

void device_impl::on_session_error(std::string text) {
    set_error(std::move(text));
}

void device_impl::on_session_clear() {
    set_error(std::nullopt);
}

} // namespace miner
