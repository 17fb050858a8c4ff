/*
 * Tests for how root certificates are read and used to check TLS peers. The first pair of tests
 * covers the built-in store and parse_root_store: the built-in store is parsed once and shared by
 * every caller, and text that is not made wholly of certificates is rejected. get_verified_by
 * installs verify_with_store on a bare curl handle to show that only the given store decides
 * trust. The HttpClient tests count handshakes and requests on a test HTTPS server, and put
 * TlsProxy in front through `https_proxy`, to show that every new connection and the proxy itself
 * are checked against the same roots.
 */
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "api/http_client.hpp"
#include "api/root_store.hpp"
#include "api/trusted_roots.hpp"
#include "connect_proxy.hpp"
#include "https_server.hpp"
#include "listener.hpp"

namespace pl::api {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using test::Answer;
using test::HttpsServer;

// Lets StorePtr release a store from parse_root_store with X509_STORE_free when it goes out of
// scope.
struct FreeStore {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, FreeStore>;

// Binary mode keeps the bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view with no copy, so `text` must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

StorePtr store_from_file(std::string_view pki_name) {
    // The string from read_file lives until the end of this full expression, so the span stays
    // valid for the whole parse.
    return StorePtr(parse_root_store(bytes_of(read_file(test::pki::file(pki_name)))));
}

// Counts only certificate objects and skips CRLs, so the result can be compared with a count of
// PEM blocks.
int certificates_in(X509_STORE* store) {
    int count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
    }
    return count;
}

// Each search starts one past the last match, so every marker is counted once; for example, `root
// + root` gives 2.
int pem_certificate_blocks(std::string_view text) {
    int count = 0;
    for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    return count;
}

// Each test runs in a process of its own, so the threads here race for the first parse.
TEST(HttpRootStore, BuiltInRootsAreParsedOnceForTheWholeProcess) {
    // Four threads call trusted_root_store at the same time, and each writes only its own slot.
    std::array<X509_STORE*, 4> seen{};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = trusted_root_store(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // After the joins, a fifth call must return the very pointer that every thread got.
    X509_STORE* store = trusted_root_store();
    ASSERT_NE(store, nullptr);
    for (X509_STORE* other : seen) {
        EXPECT_EQ(other, store);
    }
    auto pem = trusted_roots_pem();
    std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
    // Expects one certificate in the store for each BEGIN CERTIFICATE block in the built-in PEM.
    EXPECT_EQ(certificates_in(store), pem_certificate_blocks(text));
    // Masking checks that both flags are set and lets other flags vary. With PARTIAL_CHAIN, any
    // certificate in the store can serve as a trust anchor, not only a self-signed one.
    unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store));
    EXPECT_EQ(flags & (X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN),
              static_cast<unsigned long>(X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN));
}

TEST(HttpRootStore, TextThatIsNotWhollyCertificatesGivesNoStore) {
    const std::string root = read_file(test::pki::file("ca.pem"));
    // The cases below are built from this single block, so a readable result must hold exactly one
    // certificate.
    ASSERT_EQ(pem_certificate_blocks(root), 1);
    std::string damaged = root;
    // '!' is not in the base64 alphabet, so the middle of the block no longer decodes.
    damaged[damaged.size() / 2] = '!';
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // The damaged case shows that one bad block rejects the whole text, even after a good block.
    // Reading the same root twice still gives a store with one certificate.
    const Case cases[] = {
        {"nothing", "", false},
        {"no PEM at all", "not a certificate\n", false},
        {"a block cut short", root.substr(0, root.size() / 2), false},
        {"a damaged block after a good one", root + damaged, false},
        {"one root", root, true},
        {"one root twice", root + root, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorePtr store(parse_root_store(bytes_of(c.text)));
        EXPECT_EQ(store != nullptr, c.readable);
        if (store) {
            EXPECT_EQ(certificates_in(store.get()), 1);
        }
    }
}

// A write callback that drops the body but reports all size*count bytes as handled; a smaller
// return value makes curl abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// One GET through a bare curl handle that verifies its peer as the HTTP engine does, curl's own
// store filled from `curl_ca_file` (none when null).
CURLcode get_verified_by(X509_STORE* store, const std::string& url, const char* curl_ca_file) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // CAINFO comes from the case, or null, and CAPATH is null, so curl's own store gets nothing
    // from its defaults.
    curl_easy_setopt(easy, CURLOPT_CAINFO, curl_ca_file);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    // curl calls verify_with_store with the handle's SSL_CTX and passes `store` as its data
    // argument.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, verify_with_store);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return code;
}

TEST(HttpRootStore, PeersAreVerifiedAgainstTheGivenStoreAlone) {
    const std::string server_root = test::pki::file("ca.pem");
    struct Case {
        const char* name;
        StorePtr store;
        bool trusted;
        const char* curl_ca_file = nullptr;
    };
    // With no store, the case expects the connection to fail rather than fall back to any other
    // roots.
    Case cases[] = {
        {"no store at all", nullptr, false},
        {"the server's root", store_from_file("ca.pem"), true},
        {"another root", store_from_file("rogue-ca.pem"), false},
        // Any certificate in the store is an anchor, as in a store of curl's own.
        {"the server's own certificate", store_from_file("server.pem"), true},
        // Whatever curl loads into a store of its own, neither it nor ours is trusted for it.
        {"another root, curl's own store holding the server's root",
         store_from_file("rogue-ca.pem"), false, server_root.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so requests() counts only that case's GET.
        HttpsServer server(test::pki::trusted_server());
        CURLcode code = get_verified_by(c.store.get(), server.base_url() + "/", c.curl_ca_file);
        EXPECT_EQ(code == CURLE_OK, c.trusted) << curl_easy_strerror(code);
        // A failed verification ends the connection before any HTTP is sent, so the server records
        // no request.
        EXPECT_EQ(server.requests().size(), c.trusted ? 1U : 0U);
    }
}

// The requests run at the same time, each on connections of its own client.
std::vector<HttpExchange> post_at_once(const std::vector<HttpClient*>& clients,
                                       const std::string& url) {
    asio::io_context io;
    // Sized up front so that each coroutine writes only its own slot; `i` is captured by value
    // because the loop changes it.
    std::vector<HttpExchange> results(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                results[i] = co_await clients[i]->post(url, "{}");
            },
            asio::detached);
    }
    // Returns once every spawned post has finished, so every slot in results is filled.
    io.run();
    return results;
}

HttpExchange post_once(HttpClient& client, const std::string& url) {
    return post_at_once({&client}, url).front();
}

TEST(HttpClientRoots, EveryNewConnectionOfEveryClientIsVerified) {
    HttpsServer server(test::pki::trusted_server());
    // Closed after every answer: each request makes a connection and a handshake of its own.
    server.set_default_answer({200, "{}", {{"Connection", "close"}}});
    HttpClient first;
    HttpClient second;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const HttpExchange& r : post_at_once({&first, &second}, server.base_url() + "/x")) {
            EXPECT_EQ(r.failure, std::nullopt) << r.failure.value_or("");
            EXPECT_EQ(r.status, 200);
        }
    }
    // Three rounds times two clients, with each connection closed after its answer, gives six
    // handshakes and six requests.
    EXPECT_EQ(server.tls_handshakes(), 6);
    EXPECT_EQ(server.requests().size(), 6U);
}

TEST(HttpClientRoots, UntrustedServerIsRefusedOnEveryConnection) {
    HttpsServer rogue(test::pki::rogue_server());
    rogue.set_default_answer({200, "{}"});
    HttpClient client;
    // Both attempts go through the same client, so a refused handshake must leave nothing that a
    // second attempt could reuse.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        HttpExchange r = post_once(client, rogue.base_url() + "/x");
        EXPECT_NE(r.failure, std::nullopt);
        EXPECT_EQ(r.status, std::nullopt);
    }
    // No request ever got past TLS to the rogue server.
    EXPECT_TRUE(rogue.requests().empty());
}

// An HTTPS proxy: TLS with the given certificate in front of a CONNECT proxy.
class TlsProxy {
public:
    // The certificate and key are loaded before the listener starts, so the first connection
    // already handshakes with them; each accepted socket becomes a Front that serve() then
    // handles.
    explicit TlsProxy(const test::TlsFiles& files) {
        tls_.use_certificate_chain_file(files.cert_file);
        tls_.use_private_key_file(files.key_file, ssl::context::pem);
        listener_.start(
            [this](tcp::socket s) { return std::make_shared<Front>(std::move(s), tls_); },
            [this](std::shared_ptr<Front> f) { return serve(std::move(f)); });
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(listener_.port()); }
    // The targets that CONNECT requests named to the inner proxy.
    std::vector<std::string> connect_targets() const { return inner_.connect_targets(); }

private:
    // as_tuple returns errors as values instead of throwing them inside the coroutines.
    static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

    struct Front {
        // The upstream socket shares the client stream's executor.
        Front(tcp::socket socket, ssl::context& tls)
            : client(std::move(socket), tls), upstream(client.get_executor()) {}
        // Closing both sockets makes the pending read in the other direction fail, so both pipes
        // end.
        void close() {
            boost::system::error_code ignored;
            client.lowest_layer().close(ignored);
            upstream.close(ignored);
        }
        ssl::stream<tcp::socket> client;
        tcp::socket upstream;
    };

    // serve completes the TLS handshake, connects to the inner proxy on loopback, then relays both
    // ways. The shared_ptr held here keeps Front alive while the pipes use it by reference.
    asio::awaitable<void> serve(std::shared_ptr<Front> f) {
        auto [handshake_error] =
            co_await f->client.async_handshake(ssl::stream_base::server, kTuple);
        if (handshake_error) {
            co_return;
        }
        tcp::endpoint inner(asio::ip::make_address_v4("127.0.0.1"), inner_.port());
        auto [connect_error] = co_await f->upstream.async_connect(inner, kTuple);
        if (connect_error) {
            co_return;
        }
        // `&&` waits for both directions to finish; when either side fails it closes both sockets,
        // so the other side ends too.
        co_await (pipe(*f, f->client, f->upstream) && pipe(*f, f->upstream, f->client));
    }

    template <typename From, typename To>
    static asio::awaitable<void> pipe(Front& f, From& from, To& to) {
        std::array<char, 16 * 1024> chunk;
        for (;;) {
            auto [read_error, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
            bool sent = false;
            if (!read_error) {
                auto [write_error, written] =
                    co_await asio::async_write(to, asio::buffer(chunk.data(), n), kTuple);
                sent = !write_error;
            }
            // A read error, or a write that fails, closes both sockets and ends this direction.
            if (!sent) {
                f.close();
                co_return;
            }
        }
    }

    // Declared before listener_, so its port is ready before any connection reaches serve().
    test::ConnectProxy inner_;
    ssl::context tls_{ssl::context::tls_server};
    // Last, so it stops before what its connections use goes.
    test::Listener<Front> listener_;
};

class ScopedEnv {
public:
    // Overwrites any existing value, and the destructor removes the variable whatever it held
    // before; copying is deleted so only one object unsets it.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Stores the pointer only, so the name must outlive this object; the tests pass a string
    // literal.
    const char* name_;
};

TEST(HttpClientRoots, HttpsProxyIsVerifiedAgainstTheSameRoots) {
    struct Case {
        const char* name;
        test::TlsFiles proxy_files;
        bool trusted;
    };
    const Case cases[] = {
        {"proxy with a certificate from the built-in roots", test::pki::trusted_server(), true},
        {"proxy with a certificate from another root", test::pki::rogue_server(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server(test::pki::trusted_server());
        server.set_default_answer({200, "{}"});
        TlsProxy proxy(c.proxy_files);
        // The variable is set for the whole request and removed when the case ends.
        ScopedEnv env("https_proxy", proxy.url());
        HttpClient client;
        HttpExchange r = post_once(client, server.base_url() + "/x");
        EXPECT_EQ(r.failure == std::nullopt, c.trusted) << r.failure.value_or("");
        EXPECT_EQ(r.status == 200, c.trusted);
        EXPECT_EQ(server.requests().size(), c.trusted ? 1U : 0U);
        // A proxy whose certificate is refused fails at its TLS handshake, so it never receives a
        // CONNECT.
        EXPECT_EQ(proxy.connect_targets().size(), c.trusted ? 1U : 0U);
    }
}

} // namespace
} // namespace pl::api
