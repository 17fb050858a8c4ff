#!/bin/sh
# Makes the certificates the tests and the development server use, into DIR:
#   ca.pem                          test root, trusted by development and test builds
#   server.pem, server.key          127.0.0.1 / localhost, issued by ca.pem
#   rogue-ca.pem                    a root nobody trusts
#   rogue-server.pem, rogue-server.key  the same names, issued by rogue-ca.pem
# Keys are made fresh per build directory and never committed. RSA, not ECDSA: Wine's crypt32
# misreads an ECDSA signature whose r or s is shorter than 32 bytes (about one certificate in
# a hundred), which made the Windows suites refuse the test server at random.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
[ -f server.pem ] && [ -f rogue-server.pem ] && exit 0

make_root() { # name subject
    openssl req -x509 -newkey rsa:2048 -nodes \
        -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
}
make_leaf() { # name issuer
    openssl req -newkey rsa:2048 -nodes \
        -keyout "$1.key" -out "$1.csr" -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
        -out "$1.pem" -days 3650 -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

make_root ca "pl-helpdock test root"
make_leaf server ca
make_root rogue-ca "untrusted test root"
make_leaf rogue-server rogue-ca
