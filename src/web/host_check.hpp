#pragma once

#include <string>
#include <string_view>

namespace web {

// Whether the value of a request's Host field names this machine: an IPv4
// address, an IPv6 address in brackets, "localhost", or `machine_name` alone
// or followed by ".local"; each with an optional port, names compared
// ASCII-case-insensitively as a whole and with one trailing dot allowed.
//
// A web page can point a name of its own at this machine's address (DNS
// rebinding); the browser then takes the page's requests here for
// same-origin ones, and their Origin names that page's host too. Only the
// Host field shows that the name is foreign. An empty value names nothing;
// an empty `machine_name` matches no name.
bool names_this_machine(std::string_view host, std::string_view machine_name);

// This machine's host name as the system gives it (gethostname); empty when
// it cannot be read. No look-up: the name is never resolved.
std::string machine_name();

} // namespace web
