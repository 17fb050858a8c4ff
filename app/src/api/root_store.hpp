#pragma once

// The OpenSSL build only; Schannel is given the roots as a blob (see http_client.cpp).
#include <cstdint>
#include <span>

#include <curl/curl.h>
#include <openssl/types.h>

namespace pl::api {

// A store of every certificate in `pem`, flagged as curl flags a store of its own. Null when
// the text holds no certificate or one that cannot be read. The caller owns it.
X509_STORE* parse_root_store(std::span<const std::uint8_t> pem);

// The built-in roots, parsed on first use and shared by every connection of the process for
// as long as it runs. Null if the bundle cannot be read.
X509_STORE* trusted_root_store();

// curl's SSL_CTX callback, run for every new TLS connection, a proxy's included: the peer is
// verified against `store`, its data pointer. Without a store the connection is refused.
CURLcode verify_with_store(CURL* easy, void* ssl_ctx, void* store);

} // namespace pl::api
