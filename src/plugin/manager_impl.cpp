/*
 * Keeps a map from each plugin type name to a factory that makes a new plugin of that class on the
 * given io_context, filled once by the constructor. `names` lists the map's keys, so they come out
 * in ascending order, and `plugin` looks up the key and calls its factory. `start` and `stop` hold
 * no state and complete their callbacks at once.
 */
#include "plugin/manager_impl.hpp"

#include "brv/log/logger.hpp"
#include "om_error.hpp"
#include "plugin/plugins/bitmain/bitmain_antminer_s.hpp"
#include "plugin/plugins/canaan/canaan_avalon.hpp"
#include "plugin/plugins/iceriver/iceriver_kas.hpp"
#include "plugin/plugins/ipollo/ipollo_bxv.hpp"
#include "plugin/plugins/mara/mara_brivane_fw.hpp"
#include "plugin/plugins/microbt/microbt_whatsminer.hpp"

namespace plugin {

// `emplace` keeps the first entry for a key, so if two classes shared a descriptor type name, the
// later one would never be made.
manager_impl::manager_impl() {
    register_plugin<bitmain_antminer_s>();
    register_plugin<canaan_avalon>();
    register_plugin<iceriver_kas>();
    register_plugin<ipollo_bxv>();
    register_plugin<mara_brivane_fw>();
    register_plugin<whatsminer>();
}

void manager_impl::start(service_provider<service_type>&,
                         const std::function<void(const boost::system::error_code&)>& done) {
    done(om::make_error_code(om::errc::success));
}

void manager_impl::stop(const std::function<void()>& done) {
    done();
}

std::vector<std::string> manager_impl::names() {
    std::vector<std::string> result;
    result.reserve(factories_.size());
    for (const auto& entry : factories_) {
        result.push_back(entry.first);
    }
    return result;
}

std::shared_ptr<base> manager_impl::plugin(boost::asio::io_context& io_context,
                                           const std::string& type) {
    // The lookup is exact and case-sensitive: a type differing only in case counts as unknown.
    const auto found = factories_.find(type);
    if (found == factories_.end()) {
        // The type comes from the configuration file or a web request.
        BRV_LOG_FATAL("Plugin `" << brv::log::outside(type) << "` not supported!");
        return {};
    }
    return found->second(io_context);
}

} // namespace plugin
