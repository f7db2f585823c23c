#pragma once

#include "brvmws/messages.hpp"

#include <boost/system/error_code.hpp>

#include <string>

namespace brvmws {

// The JSON text of one message for one WebSocket text frame. Only login,
// miner_state, executed, set_mutable_response and call_action_response have
// a JSON form. On success `ec` is code 0 of the om category; on failure the
// text is empty, `ec` is om::errc::encoder and the reason is logged at debug
// level as "Encoding error: ...". Keeps no state; safe on any thread.
std::string encode(const message& message, boost::system::error_code& ec) noexcept;

} // namespace brvmws
