#include "om_services.hpp"

#include "brv/log/logger.hpp"
#include "brvmws/session_impl.hpp"
#include "config/manager.hpp"
#include "config/manager_impl.hpp"
#include "miner/device_impl.hpp"
#include "miner/manager_impl.hpp"
#include "om_error.hpp"
#include "platform/linux/open_files.hpp"
#include "plugin/manager_impl.hpp"
#include "utils/async_calls.hpp"
#include "web/listener.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <string_view>

namespace {

constexpr std::uint16_t worker_threads = 4;

// Exact, case-sensitive names of the severities, in severity order.
constexpr std::array<std::string_view, 4> severity_names = {"debug", "info", "error", "fatal"};

brv::log::severity::value_type choose_severity(data::config::params& params) {
    for (std::size_t i = 0; i < severity_names.size(); ++i) {
        if (params.verbosity == severity_names[i]) {
            return static_cast<brv::log::severity::value_type>(i);
        }
    }
    params.verbosity = "info";
    // First use of the logger: it is created in its default layout here.
    BRV_LOG_INFO("Invalid verbosity level chosen, overriding with '" << params.verbosity << "'");
    return brv::log::severity::info;
}

boost::system::error_code success() {
    return om::make_error_code(om::errc::success);
}

// A service gets a soft limit of 1,024 descriptors by default, which a few
// hundred miners exhaust; raising it up to the hard limit needs no privilege.
void raise_open_file_limit() {
    std::error_code ec;
    const auto limit = platform::raise_open_file_limit(ec);
    if (ec) {
        BRV_LOG_ERROR("Failed to raise the open-file limit: " << ec.message());
        return;
    }
    BRV_LOG_DEBUG("Open-file limit: " << limit.soft);
}

} // namespace

std::shared_ptr<workers> om_services::configure(data::config::params& params,
                                                const std::function<void()>& configured) {
    const auto severity = choose_severity(params);
    params_ = params;

    auto pool = std::make_shared<workers>(worker_threads);
    // The registry and every service go before the pool (om_app releases them
    // first), so a plain pointer to the pool is enough here.
    workers* const pool_ptr = pool.get();
    registry_.add<boost::asio::io_context&>(
        service_type::io_context,
        [pool_ptr]() -> boost::asio::io_context& { return pool_ptr->io_context(); });

    auto store = std::make_shared<config::manager_impl>(registry_, params);
    registry_.add<std::shared_ptr<config::manager>>(service_type::config_manager,
                                                    [store] { return store; });

    brv::log::logger::instance(brv::log::composition_none);

    brv::log::console_sink_settings console;
    console.enabled = true;
    console.composition = brv::log::composition_none;
    console.severity = severity;
    console.auto_flush = true;

    brv::log::file_sink_settings file;
    file.enabled = true;
    file.composition = brv::log::composition_none;
    file.severity = severity;
    file.auto_flush = true;
    file.file_name = params.log_file;

    auto sequencer = std::make_shared<utils::async_sequencer>(pool->io_context());
    sequencer->add([console](utils::completion step_done) {
        brv::log::logger::instance().set_console_sink(console,
                                                      [step_done] { step_done(success()); });
    });
    sequencer->add([file](utils::completion step_done) {
        if (file.file_name.empty()) {
            step_done(success());
            return;
        }
        brv::log::logger::instance().set_file_sink(file, [step_done] { step_done(success()); });
    });

    auto self = shared_from_this();
    // The completion keeps no reference to the pool: the last one must be
    // dropped on the thread of om_app::run, never on a pool thread.
    sequencer->run([sequencer, self, configured](const boost::system::error_code&) {
        self->register_services();
        configured();
    });
    return pool;
}

void om_services::register_services() {
    auto plugins = std::make_shared<plugin::manager_impl>();
    registry_.add<std::shared_ptr<plugin::manager>>(service_type::plugin_manager,
                                                    [plugins] { return plugins; });

    auto miners = std::make_shared<miner::manager_impl>(registry_);
    registry_.add<std::shared_ptr<miner::manager>>(service_type::miner_manager,
                                                   [miners] { return miners; });

    registry_.add<std::shared_ptr<miner::device>, const data::device::metadata_t&>(
        service_type::miner_device, [this](const data::device::metadata_t& metadata) {
            return std::static_pointer_cast<miner::device>(
                std::make_shared<miner::device_impl>(registry_, metadata));
        });

    // A new remote session for every device.
    registry_.add<std::shared_ptr<brvmws::session>>(service_type::remote_session, [this] {
        return std::static_pointer_cast<brvmws::session>(
            std::make_shared<brvmws::session_impl>(registry_));
    });
}

void om_services::start(const std::function<void(const boost::system::error_code&)>& done) {
    raise_open_file_limit();
    auto& io = registry_.get<boost::asio::io_context&>(service_type::io_context);
    auto sequencer = std::make_shared<utils::async_sequencer>(io);

    sequencer->add(
        [store = registry_.get<std::shared_ptr<config::manager>>(service_type::config_manager)](
            utils::completion step_done) { store->start(step_done); });
    sequencer->add([this, plugins = registry_.get<std::shared_ptr<plugin::manager>>(
                              service_type::plugin_manager)](utils::completion step_done) {
        plugins->start(registry_, step_done);
    });
    // The web listener's socket is bound and listening before any device
    // takes a descriptor, so that many miners under a low open-file limit can
    // fail polls but never the start. A listener that cannot bind throws,
    // which the sequencer logs and reports as a failure.
    auto web_listener = std::make_shared<std::shared_ptr<web::listener>>();
    sequencer->add([self = shared_from_this(), web_listener, address = params_.www_interface,
                    port = params_.www_port](const utils::completion& step_done) {
        *web_listener = web::open_listener(self->registry_, address, port);
        step_done(success());
    });
    sequencer->add(
        [miners = registry_.get<std::shared_ptr<miner::manager>>(service_type::miner_manager)](
            utils::completion step_done) { miners->start(step_done); });
    // Accepting starts once the devices are made. This step never completes,
    // so `done` runs only for a failed step.
    sequencer->add([web_listener](const utils::completion&) { web::start_accept(*web_listener); });

    sequencer->run([sequencer, done](const boost::system::error_code& ec) { done(ec); });
}

void om_services::stop(const std::function<void()>& done) {
    auto& io = registry_.get<boost::asio::io_context&>(service_type::io_context);
    auto sequencer = std::make_shared<utils::async_sequencer>(io);

    sequencer->add(
        [miners = registry_.get<std::shared_ptr<miner::manager>>(service_type::miner_manager)](
            utils::completion step_done) { miners->stop([step_done] { step_done(success()); }); });
    sequencer->add(
        [plugins = registry_.get<std::shared_ptr<plugin::manager>>(service_type::plugin_manager)](
            utils::completion step_done) { plugins->stop([step_done] { step_done(success()); }); });
    sequencer->add(
        [store = registry_.get<std::shared_ptr<config::manager>>(service_type::config_manager)](
            utils::completion step_done) { store->stop([step_done] { step_done(success()); }); });

    sequencer->run([sequencer, done](const boost::system::error_code&) { done(); });
}
