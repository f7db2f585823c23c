#pragma once

#include "data/config/params.hpp"
#include "data/config/settings.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

namespace config {

// Told when the configuration file changed on disk. Nothing in the service
// subscribes today; the interface is kept for components that will.
class subscriber {
public:
    virtual ~subscriber() = default;
    virtual void settings_changed() = 0;
};

// The configuration store. Every operation posts to the store's strand and
// returns at once; completions and callbacks run on that strand.
class manager {
public:
    virtual ~manager() = default;
    virtual void start(const std::function<void(const boost::system::error_code&)>& done) = 0;
    virtual void stop(const std::function<void()>& done) = 0;
    virtual void
    params(std::function<void(std::shared_ptr<const data::config::params>)> callback) = 0;
    virtual void
    settings(std::function<void(std::shared_ptr<const data::config::settings>)> callback) = 0;
    virtual void set_settings(std::shared_ptr<data::config::settings> settings,
                              std::function<void(const boost::system::error_code&)> done) = 0;
    virtual void set_settings(std::shared_ptr<data::config::settings> settings) = 0;
    virtual void unsubscribe(std::weak_ptr<subscriber> subscriber) = 0;
    virtual void subscribe(std::weak_ptr<subscriber> subscriber) = 0;
};

} // namespace config
