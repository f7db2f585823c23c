#pragma once

#include "brvmws/messages.hpp"

#include <boost/system/error_code.hpp>

#include <string>

namespace brvmws {

// Decodes one text received from the remote-management server. On success
// `ec` is code 0 of the om category; "balance" and "versions" succeed with
// an empty login, which nobody hands on. On failure the result is an empty
// login and `ec` is om::errc::decoder; a syntax error is logged at error
// level as "Message parse error", every other failure at debug level as
// "Decoding error" (followed by ": " and the reason when there is one).
// Pure: no shared state; safe on any thread.
message decode(const std::string& text, boost::system::error_code& ec) noexcept;

} // namespace brvmws
