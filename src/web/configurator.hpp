#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace web {

// The four calls of the web API. Every operation calls its reply exactly once
// with the JSON text to answer: `set_miners` with an unacceptable body before
// it returns, every other outcome later, on a thread of the event loop.
// Exceptions leave an operation only from its synchronous part, before any
// work has been started.
class configurator {
public:
    using reply = std::function<void(std::string)>;

    virtual ~configurator() = default;

    // The status document: version, plugin types, local networks.
    virtual void status(const reply& done) = 0;
    // The configured miners, each with its current problem.
    virtual void get_miners(const reply& done) = 0;
    // Replaces the configured miners with the list in `body`, saves the
    // configuration and restarts every device.
    virtual void set_miners(const std::string& body, const reply& done) = 0;
    // The miners found on the hosts of `network` that answer a ping. Port 0
    // probes each plugin type on its default port; an empty `plugin` tries
    // every type. A scan in which a host could not be asked for lack of open
    // files answers an error instead: its list would look complete.
    virtual void scan_miners(const std::string& network, std::uint16_t port,
                             const std::string& plugin, const std::string& username,
                             const std::string& password, const reply& done) = 0;
};

} // namespace web
