#include "web/configurator_impl.hpp"

#include "brv/log/logger.hpp"
#include "config/manager.hpp"
#include "miner/manager.hpp"
#include "plugin/manager.hpp"
#include "web/batch_runner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <utility>

namespace web {

namespace {

constexpr const char* unreachable = "Miner unreachable!";
constexpr const char* unacceptable_list = "Failed to parse miners data!";
// A scan still running this long before its request's deadline answers that
// it was cut short: its list would be incomplete, and an answer written
// after the deadline reaches nobody.
constexpr std::chrono::seconds cut_margin{1};

boost::system::error_code success() {
    return boost::system::errc::make_error_code(boost::system::errc::success);
}

// Replies go through the event loop: never inside the operation's call, and
// never on the strand of the service whose callback produced them. (The
// answer to a restart skips this hop, see set_miners: the connection moves
// every reply onto its own strand anyway.)
void post_reply(boost::asio::io_context& io_context, const configurator::reply& done,
                std::string text) {
    boost::asio::post(io_context, [done, text = std::move(text)] { done(text); });
}

// The text `build` makes; an exception becomes an error reply. For
// completions, where nothing may leave the handler.
std::string built(const std::function<std::string()>& build) {
    try {
        return build();
    } catch (const std::exception& e) {
        BRV_LOG_ERROR("Exception received: " << e.what());
        return data::error_reply(e.what());
    }
}

// Runs a part of a batch item that runs later, on the event loop, out of
// reach of the runner's guard around the item's start: an exception leaving
// it is logged and the item reports. Otherwise its batch would never end: the
// operation would never answer (a scan only at its deadline's cut), and a
// scan would keep the scan gate for as long as anything held the item's
// report. When the item has reported already, the runner drops this second
// report.
template <typename Body> void always_report(const utils::completion& report, Body&& body) {
    try {
        body();
        return;
    } catch (const std::exception& e) {
        BRV_LOG_ERROR("Exception received: " << e.what());
    } catch (...) {
        BRV_LOG_ERROR("Unknown exception received");
    }
    report(success());
}

// The detect could not open its connection: the host may well be a miner.
bool lacks_descriptors(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

std::string starved_text(std::size_t starved, std::size_t hosts) {
    return "Scan incomplete: " + std::to_string(starved) + " of " + std::to_string(hosts) +
           " answering hosts could not be asked for lack of open files (Too many open files)";
}

} // namespace

// One scan: its single answer, its cut at the deadline and what it has done
// so far. The answer goes out once, from whichever comes first: the end of
// the scan or its cut.
struct configurator_impl::scan_run_t : std::enable_shared_from_this<scan_run_t> {
    scan_run_t(boost::asio::io_context& io_context, reply done)
        : io_context(io_context)
        , timer(boost::asio::make_strand(io_context))
        , done(std::move(done)) {}

    void answer(std::string text) {
        if (answered.exchange(true)) {
            return;
        }
        // Only the one that answers touches `done`: it goes now, and with it
        // what it holds of the connection; so does the cut's wait.
        auto reply = std::move(done);
        boost::asio::post(timer.get_executor(),
                          [self = shared_from_this()] { self->timer.cancel(); });
        post_reply(io_context, reply, std::move(text));
    }

    bool cut_short() const noexcept { return cut.load(); }

    std::string cut_text() const {
        return "Scan cut short at the request's deadline: " + progress();
    }

    std::string closed_text() const {
        return "Scan stopped when the client closed its side of the connection: " +
               (began.load() ? progress() : std::string("it was waiting for another scan to end"));
    }

    // How far the scan got.
    std::string progress() const {
        std::string text = std::to_string(pinged.load()) + " of " +
                           std::to_string(addresses.load()) + " addresses pinged";
        if (const auto answering = hosts.load(); answering > 0) {
            text += ", " + std::to_string(asked.load()) + " of " + std::to_string(answering) +
                    " answering hosts asked";
        }
        return text;
    }

    boost::asio::io_context& io_context;
    boost::asio::steady_timer timer;
    reply done;
    std::atomic<bool> answered{false};
    std::atomic<bool> cut{false};
    // Its turn has come: it pings.
    std::atomic<bool> began{false};
    std::atomic<std::size_t> addresses{0};
    std::atomic<std::size_t> pinged{0};
    // Known once pinging is over.
    std::atomic<std::size_t> hosts{0};
    std::atomic<std::size_t> asked{0};
};

configurator_impl::configurator_impl(service_provider<service_type>& provider,
                                     network_access_t network, std::shared_ptr<scan_gate> scans,
                                     std::shared_ptr<const request_watch> request)
    : provider_(provider)
    , network_(std::move(network))
    , scans_(std::move(scans))
    , request_(std::move(request)) {}

void configurator_impl::finish(boost::asio::io_context& io_context, const reply& done,
                               const std::function<std::string()>& build) {
    post_reply(io_context, done, built(build));
}

void configurator_impl::status(const reply& done) {
    auto& io_context = provider_.get<boost::asio::io_context&>(service_type::io_context);
    auto store = provider_.get<std::shared_ptr<config::manager>>(service_type::config_manager);
    auto plugins = provider_.get<std::shared_ptr<plugin::manager>>(service_type::plugin_manager);
    store->settings([self = shared_from_this(), io = &io_context, plugins,
                     done](std::shared_ptr<const ::data::config::settings> settings) {
        self->finish(*io, done, [&] {
            data::status_t status;
            status.version = settings ? settings->version : std::string();
            status.networks = self->network_.interfaces();
            status.plugins = plugins->names();
            return data::encode_status(status);
        });
    });
}

void configurator_impl::get_miners(const reply& done) {
    auto& io_context = provider_.get<boost::asio::io_context&>(service_type::io_context);
    auto miners = provider_.get<std::shared_ptr<miner::manager>>(service_type::miner_manager);
    const auto self = shared_from_this();
    auto list = std::make_shared<std::vector<data::miner_config_t>>();
    auto runner = std::make_shared<batch_runner>(io_context);
    for (auto& device : miners->devices()) {
        runner->add([self, io = &io_context, device, list](utils::completion report) {
            self->network_.ping(
                *io, device->metadata().ip, [self, device, list, report](bool answered) {
                    always_report(report, [&] {
                        // The record may have changed while the ping was out;
                        // show the device as it is now.
                        const auto record = device->metadata();
                        data::miner_config_t miner{record.plugin,   record.ip,       record.port,
                                                   record.username, record.password, std::nullopt};
                        miner.error =
                            answered ? device->error() : std::optional<std::string>(unreachable);
                        {
                            const std::lock_guard lock(self->mutex_);
                            list->push_back(std::move(miner));
                        }
                        report(success());
                    });
                });
        });
    }
    runner->run([self, io = &io_context, list, done] {
        self->finish(*io, done, [&] { return data::encode_miners(self->take(*list)); });
    });
}

void configurator_impl::set_miners(const std::string& body, const reply& done) {
    auto decoded = data::decode_miners(body);
    if (!decoded) {
        done(data::error_reply(unacceptable_list));
        return;
    }
    auto& io_context = provider_.get<boost::asio::io_context&>(service_type::io_context);
    auto store = provider_.get<std::shared_ptr<config::manager>>(service_type::config_manager);
    auto miners = provider_.get<std::shared_ptr<miner::manager>>(service_type::miner_manager);
    auto chosen = std::make_shared<data::miner_set>(std::move(*decoded));
    store->settings([self = shared_from_this(), io = &io_context, store, miners, chosen,
                     done](std::shared_ptr<const ::data::config::settings> current) {
        std::shared_ptr<::data::config::settings> next;
        try {
            // Only the miners change; version and remote-server section stay.
            // The current miners are not copied only to be replaced.
            next = std::make_shared<::data::config::settings>();
            if (current) {
                next->version = current->version;
                next->brvmws = current->brvmws;
            }
            next->miners = std::move(*chosen);
        } catch (const std::exception& e) {
            BRV_LOG_ERROR("Exception received: " << e.what());
            post_reply(*io, done, data::error_reply(e.what()));
            return;
        }
        store->set_settings(next, [self, io, miners, done](const boost::system::error_code& ec) {
            if (ec) {
                BRV_LOG_ERROR("Failed to save settings! '" << ec.message() << "'");
                post_reply(*io, done, data::error_reply(ec.message()));
                return;
            }
            // Only a saved list reaches the devices. The restart reports once
            // the new devices' first polls are under way and have filled the
            // event loop's queue: a post would queue the reply behind them
            // all. The connection takes the text over to its own strand.
            miners->restart([done](const boost::system::error_code& ec) {
                done(ec ? data::error_reply(ec.message()) : data::success_reply());
            });
        });
    });
}

void configurator_impl::scan_miners(const std::string& network, std::uint16_t port,
                                    const std::string& plugin, const std::string& username,
                                    const std::string& password, const reply& done) {
    auto& io_context = provider_.get<boost::asio::io_context&>(service_type::io_context);
    auto plugins = provider_.get<std::shared_ptr<plugin::manager>>(service_type::plugin_manager);

    auto request = std::make_shared<scan_request_t>();
    request->port = port;
    request->username = username;
    request->password = password;
    request->types = plugins->names();
    if (!plugin.empty()) {
        // A type nobody knows finds nothing: no host is pinged for it, and
        // the text (which comes from the request) is not logged.
        if (std::find(request->types.begin(), request->types.end(), plugin) ==
            request->types.end()) {
            post_reply(io_context, done, data::encode_miners({}));
            return;
        }
        request->types = {plugin};
    }
    if (!scans_) {
        scans_ = std::make_shared<scan_gate>(io_context);
    }

    const auto self = shared_from_this();
    const auto run = std::make_shared<scan_run_t>(io_context, done);
    arm_cut(run);
    scans_->wait(
        stopped(run),
        [self, io = &io_context, plugins, request = std::shared_ptr<const scan_request_t>(request),
         network, run](const scan_gate::ticket& ticket) {
            try {
                self->ping_hosts(*io, plugins, request, network, ticket, run);
            } catch (const std::exception& e) {
                // Nothing is in flight yet: the one reply is this one.
                BRV_LOG_ERROR("Exception received: " << e.what());
                run->answer(data::error_reply(e.what()));
            }
        },
        // The request is over before its turn came: its cut has answered,
        // or its client has closed.
        [self, run] { run->answer(built([&] { return self->stopped_reply(*run); })); });
}

network_access_t::cancelled
configurator_impl::stopped(const std::shared_ptr<scan_run_t>& run) const {
    return [self = shared_from_this(), run] { return self->abandoned() || run->cut_short(); };
}

std::string configurator_impl::stopped_reply(const scan_run_t& run) const {
    return data::error_reply(request_ && request_->closed() ? run.closed_text() : run.cut_text());
}

void configurator_impl::arm_cut(const std::shared_ptr<scan_run_t>& run) {
    if (!request_) {
        return;
    }
    const auto deadline = request_->deadline();
    if (deadline == request_watch::clock::time_point::max()) {
        return;
    }
    run->timer.expires_at(deadline - cut_margin);
    run->timer.async_wait([run](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        run->cut = true;
        run->answer(data::error_reply(run->cut_text()));
    });
}

void configurator_impl::ping_hosts(boost::asio::io_context& io_context,
                                   const std::shared_ptr<plugin::manager>& plugins,
                                   const std::shared_ptr<const scan_request_t>& request,
                                   const std::string& network, const scan_gate::ticket& ticket,
                                   const std::shared_ptr<scan_run_t>& run) {
    const auto self = shared_from_this();
    auto hosts = std::make_shared<std::vector<std::string>>();
    auto addresses = std::make_shared<const address_list_t>(network_.addresses(network));
    run->addresses = addresses->size;
    run->began = true;
    const auto stop = stopped(run);
    auto runner = std::make_shared<batch_runner>(io_context);
    runner->set_keep_going([stop] { return !stop(); });
    runner->run(
        addresses->size,
        [self, io = &io_context, addresses, hosts, stop,
         run](std::size_t index) -> utils::async_step {
            return [self, io, address = addresses->at(index), hosts, stop,
                    run](utils::completion report) {
                // A ping whose wait for room the stop ended never went out:
                // it does not count as pinged.
                auto held_back = std::make_shared<std::atomic<bool>>(false);
                const network_access_t::cancelled cancelled = [stop, held_back] {
                    if (!stop()) {
                        return false;
                    }
                    *held_back = true;
                    return true;
                };
                self->network_.scan_ping(
                    *io, address, cancelled,
                    [self, address, hosts, run, held_back, report](bool answered) {
                        always_report(report, [&] {
                            run->pinged += *held_back ? 0 : 1;
                            if (answered) {
                                const std::lock_guard lock(self->mutex_);
                                hosts->push_back(address);
                            }
                            report(success());
                        });
                    });
            };
        },
        [self, io = &io_context, plugins, request, hosts, ticket, run] {
            try {
                self->detect_miners(*io, plugins, request, self->take(*hosts), ticket, run);
            } catch (const std::exception& e) {
                // Nothing is in flight yet: the one reply is this one.
                BRV_LOG_ERROR("Exception received: " << e.what());
                run->answer(data::error_reply(e.what()));
            }
        });
}

void configurator_impl::detect_miners(boost::asio::io_context& io_context,
                                      const std::shared_ptr<plugin::manager>& plugins,
                                      const std::shared_ptr<const scan_request_t>& request,
                                      std::vector<std::string> hosts,
                                      const scan_gate::ticket& ticket,
                                      const std::shared_ptr<scan_run_t>& run) {
    // What pinging found, all of it or as far as it went.
    run->hosts = hosts.size();
    if (stopped(run)()) {
        run->answer(stopped_reply(*run));
        return;
    }
    if (hosts.empty()) {
        run->answer(data::encode_miners({}));
        return;
    }
    const auto self = shared_from_this();
    const auto stop = stopped(run);
    auto found = std::make_shared<std::vector<data::miner_config_t>>();
    // The hosts (by index) with a detect that could not open its connection:
    // the list would say nothing of them, so the scan answers an error.
    auto starved = std::make_shared<std::set<std::size_t>>();
    // One item per host and type, made when its batch starts; a type the
    // plugin manager cannot make is an item that reports at once.
    auto probes = std::make_shared<const std::vector<std::string>>(std::move(hosts));
    const std::size_t types = request->types.size();
    auto runner = std::make_shared<batch_runner>(io_context);
    runner->set_keep_going([stop] { return !stop(); });
    runner->run(
        probes->size() * types,
        [self, io = &io_context, plugins, request, probes, types, found, starved, stop,
         run](std::size_t index) -> utils::async_step {
            const std::size_t host = index / types;
            const std::string& address = (*probes)[host];
            // The host counts as asked with its last type.
            const bool last_type = index % types == types - 1;
            auto instance = plugins->plugin(*io, request->types[index % types]);
            if (!instance) {
                return [run, last_type](utils::completion report) {
                    run->asked += last_type ? 1 : 0;
                    report(success());
                };
            }
            const std::uint16_t port =
                request->port != 0 ? request->port : instance->metadata().default_port;
            instance->configure({address, port}, {request->username, request->password});
            // The plugin passes from the item to its detect's completion, so
            // it goes away once its detect has reported, not with the scan.
            // The host's neighbour entry may have been collected since its
            // ping: the detect waits for room like a ping, and holds its
            // permit until it has reported.
            return [self, instance, host, address, port, request, found, starved, stop, run,
                    last_type](utils::completion report) mutable {
                self->network_.pace(
                    address, stop,
                    [self, instance = std::move(instance), host, address, port, request, found,
                     starved, run, last_type, report](network_access_t::permit permit) mutable {
                        always_report(report, [&] {
                            if (!permit) {
                                report(success());
                                return;
                            }
                            auto detector = std::move(instance);
                            detector->detect([self, detector, host, address, port, request, found,
                                              starved, run, last_type, report,
                                              permit](const boost::system::error_code& ec) mutable {
                                always_report(report, [&] {
                                    permit.reset();
                                    run->asked += last_type ? 1 : 0;
                                    if (!ec) {
                                        data::miner_config_t miner{detector->metadata().type,
                                                                   address,
                                                                   port,
                                                                   request->username,
                                                                   request->password,
                                                                   std::nullopt};
                                        const std::lock_guard lock(self->mutex_);
                                        found->push_back(std::move(miner));
                                    } else if (lacks_descriptors(ec)) {
                                        const std::lock_guard lock(self->mutex_);
                                        starved->insert(host);
                                    }
                                    report(success());
                                });
                            });
                        });
                    });
            };
        },
        [self, found, starved, ticket, stop, run] {
            run->answer(built([&] {
                if (stop()) {
                    return self->stopped_reply(*run);
                }
                std::size_t unasked = 0;
                {
                    const std::lock_guard lock(self->mutex_);
                    unasked = starved->size();
                }
                if (unasked > 0) {
                    return data::error_reply(starved_text(unasked, run->hosts.load()));
                }
                return data::encode_miners(self->take(*found));
            }));
        });
}

} // namespace web
