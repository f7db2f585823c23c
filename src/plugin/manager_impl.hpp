#pragma once

#include "plugin/manager.hpp"

#include <map>

namespace plugin {

class manager_impl final : public manager, public std::enable_shared_from_this<manager_impl> {
public:
    using factory = std::function<std::shared_ptr<base>(boost::asio::io_context&)>;

    manager_impl();

    void start(service_provider<service_type>& provider,
               const std::function<void(const boost::system::error_code&)>& done) override;
    void stop(const std::function<void()>& done) override;
    std::vector<std::string> names() override;
    std::shared_ptr<base> plugin(boost::asio::io_context& io_context,
                                 const std::string& type) override;

private:
    // One line per plugin class: registered under its descriptor's type name.
    template <typename plugin_class> void register_plugin() {
        factories_.emplace(
            plugin_class::descriptor().type, [](boost::asio::io_context& io_context) {
                return std::static_pointer_cast<base>(std::make_shared<plugin_class>(io_context));
            });
    }

    // Filled by the constructor and only read afterwards, from any thread.
    std::map<std::string, factory> factories_;
};

} // namespace plugin
