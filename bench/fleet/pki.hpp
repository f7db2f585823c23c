#pragma once

#include <string>

namespace fleet {

struct pki_files_t {
    std::string ca_certificate;     // PEM of the CA; clients add it to their trust store
    std::string server_certificate; // PEM chain of the server: its certificate
    std::string server_key;         // PEM of the server's private key
};

// Makes a CA and a server certificate for `server_name` (a DNS name, or an
// IPv4 address) in `directory`, valid for a day. ECDSA P-256 keeps the
// server's side of ten thousand handshakes cheap. Throws std::runtime_error.
pki_files_t make_pki(const std::string& directory, const std::string& server_name);

} // namespace fleet
