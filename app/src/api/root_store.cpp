#include "api/root_store.hpp"

#include <climits>
#include <memory>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "api/trusted_roots.hpp"

namespace pl::api {
namespace {

struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeInfos {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
struct FreeStore {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// Certificates and revocation lists alike, as curl reads a CA blob; all or nothing.
bool add_all(X509_STORE* store, STACK_OF(X509_INFO) * infos) {
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) {
            return false;
        }
        if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1) {
            return false;
        }
        added += (info->x509 != nullptr) + (info->crl != nullptr);
    }
    return added > 0;
}

} // namespace

X509_STORE* parse_root_store(std::span<const std::uint8_t> pem) {
    if (pem.size() > INT_MAX) {
        return nullptr;
    }
    std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    std::unique_ptr<STACK_OF(X509_INFO), FreeInfos> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
    if (!infos || !store || !add_all(store.get(), infos.get())) {
        return nullptr;
    }
    // What curl sets on its own store: chains are built from trusted certificates first, and
    // any certificate of the store is an anchor, not only a self-signed one.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store.release();
}

X509_STORE* trusted_root_store() {
    // Never freed: the program ends with _Exit, and connections hold references of their own.
    static X509_STORE* const store = parse_root_store(trusted_roots_pem());
    return store;
}

CURLcode verify_with_store(CURL* /*easy*/, void* ssl_ctx, void* store) {
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The verify store, not the context's own: curl fills and flags that one after this call
    // (from CAINFO and CAPATH, here unset) and would share ours through its store cache.
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    bool set = SSL_CTX_set1_verify_cert_store(ctx, static_cast<X509_STORE*>(store)) == 1;
    return set ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

} // namespace pl::api
