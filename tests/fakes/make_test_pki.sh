#!/bin/sh
# Makes the test PKI of the fake remote-management server in the given
# directory (which must exist; a test run passes its own temporary directory,
# nothing here is kept). RSA 2048 and SHA-256, as Debian's security level 2
# requires; everything is valid for one day.
#
#   make_test_pki.sh DIR
#
# Files made in DIR:
#   ca.pem, ca.key            the test CA "oremind test CA"; clients trust it
#                             through SSL_CERT_FILE=DIR/ca.pem
#   server.pem, server.key    localhost (DNS:localhost, IP:127.0.0.1, IP:::1),
#                             signed by the test CA
#   ca2.pem, ca2.key          a second CA, "oremind other CA", trusted by nobody
#   server2.pem, server2.key  localhost as above, signed by the second CA
#   other.pem, other.key      other.invalid (DNS:other.invalid only), signed
#                             by the test CA
set -eu

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: make_test_pki.sh DIR (an existing directory)" >&2
    exit 2
fi
cd "$1"

# make_ca NAME SUBJECT
make_ca() {
    openssl req -x509 -newkey rsa:2048 -sha256 -nodes -keyout "$1.key" -out "$1.pem" -days 1 \
        -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
}

# make_server NAME CN SAN CA
make_server() {
    openssl req -newkey rsa:2048 -sha256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$3" >"$1.cnf"
    openssl x509 -req -sha256 -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 1 \
        -extfile "$1.cnf" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.cnf"
}

# Key generation dominates; the independent steps run side by side. Each
# signing CA gets its own serial file, so parallel signings never share one.
make_ca ca "oremind test CA" &
ca_job=$!
make_ca ca2 "oremind other CA" &
ca2_job=$!
wait "$ca_job"
wait "$ca2_job"
cp ca.pem ca_other.pem
cp ca.key ca_other.key
make_server server localhost "DNS:localhost,IP:127.0.0.1,IP:::1" ca &
server_job=$!
make_server server2 localhost "DNS:localhost,IP:127.0.0.1,IP:::1" ca2 &
server2_job=$!
make_server other other.invalid "DNS:other.invalid" ca_other &
other_job=$!
wait "$server_job"
wait "$server2_job"
wait "$other_job"
rm -f ./*.srl ca_other.pem ca_other.key
