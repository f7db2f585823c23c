#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

// What a simulated Avalon answers, one shared immutable text per command and
// miner. The texts follow what a real AvalonMiner 1246 sends (compact JSON,
// a statistics reply of a few kilobytes), so decoding costs what it costs on
// a farm. Every miner mines on the maker's pool under a pool user of its own,
// "<address>.<worker>", so no two miners share a worker name.
class canaan_replies {
public:
    using text = std::shared_ptr<const std::string>;

    // `pool_domain`: the domain a pool URL must contain to be accepted.
    // `trailing_nul`: end every reply with a NUL byte, as many firmwares do.
    canaan_replies(std::size_t miners, std::string_view pool_domain, bool trailing_nul);

    // The reply to `request` for miner `index`; empty for a command a miner
    // does not know (the connection is then closed without a reply).
    text reply(std::size_t index, std::string_view request) const;

    // Whether `request` is the first or the last command of a poll.
    static bool is_first_of_poll(std::string_view request);
    static bool is_last_of_poll(std::string_view request);

    static std::string worker(std::size_t index);

private:
    std::string pools_text(std::size_t index) const;

    std::size_t miners_;
    std::string pool_domain_;
    bool trailing_nul_;
    text version_;
    text stats_;
    text led_off_;
    text led_set_;
    text restart_;
    std::vector<text> pools_;
};

// The four commands of one poll, in the order the agent sends them.
inline constexpr std::string_view poll_commands[] = {
    R"({"command":"version"})",
    R"({"command":"stats"})",
    R"({"command":"pools"})",
    R"({"command":"ascset","parameter":"0,led,1-255"})",
};

// What the floor client sends for miner `index`: a login when its connection
// opens and a state after every poll, each of the size the agent sends.
std::string floor_login(std::size_t index);
std::string floor_state();

} // namespace fleet
