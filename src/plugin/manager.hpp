#pragma once

#include "plugin/base.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plugin {

// Makes plugins by type name and lists the known types.
class manager {
public:
    virtual ~manager() = default;
    virtual void start(service_provider<service_type>& provider,
                       const std::function<void(const boost::system::error_code&)>& done) = 0;
    virtual void stop(const std::function<void()>& done) = 0;
    // The known type names in ascending order.
    virtual std::vector<std::string> names() = 0;
    // A new, unconfigured plugin; empty (and a fatal log line) for an unknown type.
    virtual std::shared_ptr<base> plugin(boost::asio::io_context& io_context,
                                         const std::string& type) = 0;
};

} // namespace plugin
