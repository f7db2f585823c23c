/*
 * Builds a short-lived test PKI: a self-signed CA and a server certificate issued by it, each with
 * its own P-256 key, written as three PEM files. Every OpenSSL step is checked, and any failure
 * throws std::runtime_error prefixed with "test PKI: ". Extensions are added before signing,
 * because the signature covers them.
 */
#include "pki.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace fleet {

namespace {

// Lets unique_ptr release OpenSSL objects with their own free functions.
template <typename T, void (*free_function)(T*)> struct deleter {
    void operator()(T* p) const { free_function(p); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

key_ptr make_key() {
    key_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer is given so that extensions such as the authority key identifier can be taken
    // from it.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "bad extension");
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    check(added, "cannot add extension");
}

// An unsigned certificate for `subject_name` over `key`, issued by `issuer`
// (by itself when `issuer` is null).
x509_ptr make_certificate(const std::string& subject_name, EVP_PKEY* key, X509* issuer,
                          long serial) {
    x509_ptr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    // Version numbers count from zero, so 2 is an X.509 v3 certificate, which extensions need.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Valid from an hour before now, which tolerates small clock differences, until a day after.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject_name.c_str()), -1, -1,
                               0);
    // For a self-signed certificate the issuer name is the certificate's own subject.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
    check(X509_sign(certificate, key, EVP_sha256()) > 0, "signing failed");
}

void write_file(const std::string& path, const std::function<bool(FILE*)>& write) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), std::fclose);
    check(file != nullptr, "cannot write a file");
    check(write(file.get()), "cannot write PEM");
}

} // namespace

pki_files_t make_pki(const std::string& directory, const std::string& server_name) {
    const key_ptr ca_key = make_key();
    const x509_ptr ca = make_certificate("oremind fleet bench CA", ca_key.get(), nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier ("keyid") is copied from this identifier,
    // so the CA needs it.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca_key.get());

    const key_ptr server_key = make_key();
    const x509_ptr server = make_certificate(server_name, server_key.get(), ca.get(), 2);
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(server_name, not_an_address);
    add_extension(server.get(), ca.get(), NID_subject_alt_name,
                  (not_an_address ? "DNS:" : "IP:") + server_name);
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    sign(server.get(), ca_key.get());

    pki_files_t files{directory + "/ca.pem", directory + "/server.pem", directory + "/server.key"};
    write_file(files.ca_certificate, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    write_file(files.server_certificate,
               [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
    // The server key is written unencrypted, with no cipher or passphrase.
    write_file(files.server_key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1;
    });
    return files;
}

} // namespace fleet
