#pragma once

#include "brvmws/incoming.hpp"
#include "brvmws/outgoing.hpp"
#include "brvmws/value.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace brvmws {

// An event of the rig. The session builds it, but the protocol has no JSON
// form for it, so the encoder refuses it.
struct event {
    std::uint8_t level = 0;
    std::int64_t time = 0; // 100-nanosecond ticks since 1970-01-01 00:00:00 UTC
    std::string first;
    std::string second;

    bool operator==(const event&) const = default;
};

// Every message of the remote protocol, in either direction. The message
// client dispatches on the alternative index, so the order is fixed. A
// default message holds an empty login, which is also what the decoder
// returns when it has nothing to hand on.
using message = std::variant<login,                  // 0  sent
                             markets,                // 1
                             sma,                    // 2
                             exchange_rates,         // 3
                             miner_state,            // 4  sent
                             mining_start,           // 5
                             mining_stop,            // 6
                             mining_enable,          // 7
                             mining_disable,         // 8
                             mining_set_address,     // 9
                             mining_set_worker_name, // 10
                             miner_reset,            // 11
                             executed,               // 12 received and sent
                             set_mutable,            // 13
                             set_mutable_response,   // 14 sent
                             call_action,            // 15
                             call_action_response,   // 16 sent
                             event,                  // 17 never written
                             server_bye>;            // 18

namespace detail {

template <typename T, typename Variant> struct index_in;

template <typename T, typename... Alternatives> struct index_in<T, std::variant<Alternatives...>> {
    static_assert((std::is_same_v<T, Alternatives> || ...), "not an alternative");
    static constexpr std::size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<T, Alternatives>...};
        std::size_t index = 0;
        while (!matches[index]) {
            ++index;
        }
        return index;
    }();
};

} // namespace detail

// The alternative index of record T in `message`, e.g. message_index<server_bye> == 18.
template <typename T>
inline constexpr std::size_t message_index = detail::index_in<T, message>::value;

static_assert(std::variant_size_v<message> == 19);
static_assert(message_index<login> == 0 && message_index<exchange_rates> == 3);
static_assert(message_index<miner_state> == 4 && message_index<miner_reset> == 11);
static_assert(message_index<executed> == 12 && message_index<set_mutable> == 13);
static_assert(message_index<set_mutable_response> == 14 && message_index<call_action> == 15);
static_assert(message_index<call_action_response> == 16 && message_index<event> == 17);
static_assert(message_index<server_bye> == 18);

} // namespace brvmws
