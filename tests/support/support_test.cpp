/*
 * Exercises the test HTTPS server and CONNECT proxy with real libcurl transfers. Each test builds
 * a server from a test certificate and scripts its answers: a pushed queue, a handler, a default,
 * misbehaviours, delays or redirect chains. It then sends requests through Client and checks both
 * what curl received and what the server recorded. Client keeps the response body, the head of the
 * final response and the exact request bytes curl wrote, so they can be compared byte for byte
 * with the server's record of the request.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect_proxy.hpp"
#include "eventually.hpp"
#include "https_server.hpp"

namespace pl::test {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOfArray;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Clock = std::chrono::steady_clock;

// One curl easy handle trusting the test root, keeping what it sent and received.
class Client {
public:
    // CAPATH is cleared so that only the test root in ca.pem can verify a peer. Verbose mode is
    // needed because curl calls the debug function, and so fills `sent`, only when verbose is on.
    // The 10 s timeout bounds any test whose server never answers.
    Client() {
        set(CURLOPT_CAINFO, pki::file("ca.pem").c_str());
        set(CURLOPT_CAPATH, nullptr);
        set(CURLOPT_TIMEOUT_MS, 10000L);
        set(CURLOPT_WRITEFUNCTION, &Client::on_body);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_HEADERFUNCTION, &Client::on_head);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_DEBUGFUNCTION, &Client::on_debug);
        set(CURLOPT_DEBUGDATA, this);
        set(CURLOPT_VERBOSE, 1L);
    }
    ~Client() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(handle_);
    }
    // The callbacks hold `this`, and a copy would clean up the same easy handle twice, so copying
    // is forbidden.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    template <typename Value>
    void set(CURLoption option, Value value) {
        // ASSERT_EQ here returns only from set, not from the calling test. The test goes on after
        // a failed option, already marked as failed.
        ASSERT_EQ(curl_easy_setopt(handle_, option, value), CURLE_OK);
    }
    void add_header(const std::string& line) {
        // Headers accumulate for the Client's whole lifetime: each call appends one line and hands
        // curl the whole list again, so every later get sends all of them.
        headers_ = curl_slist_append(headers_, line.c_str());
        set(CURLOPT_HTTPHEADER, headers_);
    }

    // The captured strings are cleared so they describe only this transfer, while options set
    // earlier (headers, POSTFIELDS) stay in force. With POSTFIELDS set, this sends a POST despite
    // the name. Curl's result code is returned unchanged for the test to check.
    CURLcode get(const std::string& url) {
        body.clear();
        head.clear();
        sent.clear();
        set(CURLOPT_URL, url.c_str());
        return curl_easy_perform(handle_);
    }
    // Yields 0 when no response arrived, since info_long starts from 0.
    long status() const { return info_long(CURLINFO_RESPONSE_CODE); }
    // Stays CURL_SOCKET_BAD when the handle has no live connection. After a keep-alive transfer it
    // is the connection curl keeps open.
    curl_socket_t socket() const {
        curl_socket_t socket = CURL_SOCKET_BAD;
        curl_easy_getinfo(handle_, CURLINFO_ACTIVESOCKET, &socket);
        return socket;
    }
    long info_long(CURLINFO what) const {
        long value = 0;
        curl_easy_getinfo(handle_, what, &value);
        return value;
    }

    std::string body;
    std::string head; // of the last answer, as received
    std::string sent; // request bytes as curl wrote them

private:
    // Returning fewer bytes than size * count would make curl abort the transfer, so all of them
    // are always taken.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<Client*>(self)->body.append(data, size * count);
        return size * count;
    }
    // A status line starts a new head, so after a 100 Continue or a redirect only the last
    // answer's head remains. For example, "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK"
    // leaves just the 200 block.
    static std::size_t on_head(char* data, std::size_t size, std::size_t count, void* self) {
        auto& client = *static_cast<Client*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            client.head.clear();
        }
        client.head += line;
        return line.size();
    }
    static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
        // Only plain header and body bytes are kept; the TLS record types are skipped, so `sent`
        // holds the HTTP request as the server should see it after decryption.
        if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
            static_cast<Client*>(self)->sent.append(data, size);
        }
        return 0;
    }

    // Initialised before the constructor body runs, so the first set already has a handle.
    CURL* handle_ = curl_easy_init();
    curl_slist* headers_ = nullptr;
};

TEST(HttpsServer, SendsTheScriptedAnswerExactlyAsWritten) {
    HttpsServer server(pki::trusted_server());
    server.push({.status = 201, .body = "hello", .headers = {{"X-Mixed-Case", "One, two"}}});
    Client client;

    ASSERT_EQ(client.get(server.base_url() + "/first"), CURLE_OK);

    EXPECT_EQ(client.status(), 201);
    EXPECT_EQ(client.body, "hello");
    // The server writes the scripted header with its case and value as given, then appends
    // Content-Length itself, here 5 for "hello".
    EXPECT_EQ(client.head, "HTTP/1.1 201 Created\r\nX-Mixed-Case: One, two\r\n"
                           "Content-Length: 5\r\n\r\n");
}

TEST(HttpsServer, AnswersFromTheHandlerThenTheQueueThenTheDefault) {
    HttpsServer server(pki::trusted_server());
    server.set_handler([](const Request& request) -> std::optional<Answer> {
        if (request.target == "/hooked") {
            return Answer{.status = 202, .body = "hook"};
        }
        return std::nullopt;
    });
    server.push({.body = "queued"});
    server.set_default_answer({.status = 404, .body = "default"});
    Client client;

    struct Row {
        std::string path;
        long status;
        std::string body;
    };
    // Trace of the order: for /a the handler returns nullopt and the single queued answer is used
    // up; /hooked is taken by the handler; for /b and /c the queue is empty, so the default
    // answers both times.
    for (const Row& row : {Row{"/a", 200, "queued"}, Row{"/hooked", 202, "hook"},
                           Row{"/b", 404, "default"}, Row{"/c", 404, "default"}}) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(client.get(server.base_url() + row.path), CURLE_OK);
        EXPECT_EQ(client.status(), row.status);
        EXPECT_EQ(client.body, row.body);
    }
}

TEST(HttpsServer, RecordsEachRequestByteForByte) {
    struct Row {
        const char* name;
        std::string body;
        std::string extra_header;
    };
    // The large body arrives in many reads, after the server's 100 Continue.
    const Row rows[] = {{"form", "a=1&b=2", "X-Extra: 1"},
                        {"large", std::string(200000, 'x'), "Expect: 100-continue"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpsServer server(pki::trusted_server());
        Client client;
        client.add_header("x-MiXeD:  spaced value ");
        client.add_header(row.extra_header);
        // POSTFIELDSIZE is set before POSTFIELDS so curl does not call strlen on the body.
        client.set(CURLOPT_POSTFIELDSIZE, static_cast<long>(row.body.size()));
        client.set(CURLOPT_POSTFIELDS, row.body.c_str());

        auto start = Clock::now();
        ASSERT_EQ(client.get(server.base_url() + "/form?q=1"), CURLE_OK);
        EXPECT_LT(Clock::now() - start, 900ms); // curl waits 1 s for a missing 100 Continue

        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const Request& request = requests[0];
        // The record must match curl's bytes exactly, so the server keeps header names and spacing
        // as they arrived.
        EXPECT_EQ(request.raw, client.sent);
        EXPECT_THAT(request.raw, HasSubstr("\r\nx-MiXeD:  spaced value \r\n"));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/form?q=1");
        EXPECT_EQ(request.body, row.body);
        EXPECT_THAT(request.headers.front(),
                    Pair("Host", "127.0.0.1:" + std::to_string(server.port())));
        // Lookup ignores case and trims the spaces around the value, turning "  spaced value "
        // into "spaced value".
        EXPECT_EQ(request.header("X-MIXED"), "spaced value");
        EXPECT_EQ(request.header("Content-Length"), std::to_string(row.body.size()));
    }
}

TEST(HttpsServer, KeepsConnectionsAliveUnlessEitherSideAsksToClose) {
    struct Row {
        const char* name;
        std::string request_header;
        HeaderList answer_headers;
        int connections;
    };
    // `connections` counts accepted TCP connections. With keep-alive both requests share one
    // connection; when either side asks to close, the second request needs a new connection and a
    // new TLS handshake.
    const Row rows[] = {
        {"persistent", "", {}, 1},
        {"client closes", "Connection: close", {}, 2},
        {"server closes", "", {{"Connection", "close"}}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpsServer server(pki::trusted_server());
        server.set_default_answer({.body = "x", .headers = row.answer_headers});
        Client client;
        if (!row.request_header.empty()) {
            client.add_header(row.request_header);
        }

        ASSERT_EQ(client.get(server.base_url() + "/1"), CURLE_OK);
        ASSERT_EQ(client.get(server.base_url() + "/2"), CURLE_OK);

        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.connections(), row.connections);
        EXPECT_EQ(server.tls_handshakes(), row.connections);
    }
}

// The TLS end alone does not count: another copy of the client's socket keeps TCP open.
TEST(HttpsServer, CountsAConnectionClosedByThePeerOnceItsTcpEnds) {
    HttpsServer server(pki::trusted_server());
    server.set_default_answer({.body = "x"});
    auto held = std::make_unique<Client>();
    ASSERT_EQ(held->get(server.base_url() + "/held"), CURLE_OK);
    // The duplicate descriptor keeps the TCP connection open after curl closes its own descriptor.
    const int copy = ::dup(held->socket());
    ASSERT_GE(copy, 0);
    held.reset(); // close_notify, and a close that sends no FIN
    {
        Client plain;
        ASSERT_EQ(plain.get(server.base_url() + "/plain"), CURLE_OK);
    }
    Client server_closes;
    server_closes.add_header("Connection: close");
    ASSERT_EQ(server_closes.get(server.base_url() + "/asked"), CURLE_OK);

    // Of the three connections, `plain` is the only one the peer has fully closed. `held` still
    // has TCP open through the copy, and the `Connection: close` one was closed by the server,
    // which does not count as closed by the peer.
    EXPECT_TRUE(eventually([&] { return server.closed_by_peer() == 1; }));
    EXPECT_EQ(server.closed_by_peer(), 1) << "the held connection, or the one the server closed";
    ::close(copy);
    // Closing the copy ends `held`'s TCP, which makes it the second connection closed by the peer.
    EXPECT_TRUE(eventually([&] { return server.closed_by_peer() == 2; }));
    EXPECT_EQ(server.connections(), 3);
}

TEST(HttpsServer, RedirectChainIsFollowedHopByHop) {
    HttpsServer server(pki::trusted_server());
    // Three hops plus /start make four recorded requests. A 307 keeps the method from hop to hop.
    server.push_redirect_chain(3, {.body = "arrived"}, 307);
    Client client;
    client.set(CURLOPT_FOLLOWLOCATION, 1L);

    ASSERT_EQ(client.get(server.base_url() + "/start"), CURLE_OK);

    EXPECT_EQ(client.body, "arrived");
    EXPECT_EQ(client.info_long(CURLINFO_REDIRECT_COUNT), 3);
    std::vector<std::string> targets;
    for (const Request& request : server.requests()) {
        targets.push_back(request.target);
    }
    EXPECT_THAT(targets, ElementsAre("/start", "/hop/1", "/hop/2", "/hop/3"));
}

TEST(HttpsServer, MisbehavioursReachTheClientAsErrors) {
    using B = Answer::Behaviour;
    struct Row {
        const char* name;
        Answer answer;
        std::vector<CURLcode> errors;
        std::string body_seen;
    };
    // Several codes are accepted per row because curl can report either one, depending on when it
    // notices the connection end. CutBody sends only the first half of the body, 5 of its 10
    // bytes.
    const Row rows[] = {
        {"never answers", {.behaviour = B::NeverAnswer}, {CURLE_OPERATION_TIMEDOUT}, ""},
        {"drops", {.behaviour = B::DropBeforeAnswer}, {CURLE_GOT_NOTHING, CURLE_RECV_ERROR}, ""},
        {"cuts the body",
         {.body = "0123456789", .behaviour = B::CutBody},
         {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR},
         "01234"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpsServer server(pki::trusted_server());
        server.push(row.answer);
        Client client;
        // The short timeout makes NeverAnswer fail in 300 ms instead of the constructor's 10 s.
        client.set(CURLOPT_TIMEOUT_MS, 300L);

        EXPECT_THAT(client.get(server.base_url() + "/"), AnyOfArray(row.errors));

        EXPECT_EQ(client.body, row.body_seen);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpsServer, DelayHoldsTheAnswerBack) {
    HttpsServer server(pki::trusted_server());
    server.push({.body = "late", .delay = 300ms});
    Client client;

    auto start = Clock::now();
    ASSERT_EQ(client.get(server.base_url() + "/"), CURLE_OK);

    // Only a lower bound is checked, since a busy machine can make the answer later still.
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(client.body, "late");
}

TEST(HttpsServer, StoppingReleasesAHeldConnectionPromptly) {
    auto server = std::make_unique<HttpsServer>(pki::trusted_server());
    server->push({.behaviour = Answer::Behaviour::NeverAnswer});
    const std::string url = server->base_url() + "/held";
    CURLcode result = CURLE_OK;
    auto start = Clock::now();
    std::thread caller([&] {
        Client client;
        result = client.get(url);
    });

    // Waiting for the recorded request makes the stop land on a held connection, not on a connect
    // that has not happened yet.
    ASSERT_TRUE(server->wait_for_requests(1, 5s));
    server.reset();
    caller.join();

    EXPECT_NE(result, CURLE_OK);
    // A timeout would mean the stop did not release the connection; the 5 s bound sits well under
    // the client's 10 s timeout.
    EXPECT_NE(result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(HttpsServer, RefusesChunkedRequests) {
    HttpsServer server(pki::trusted_server());
    Client client;
    client.add_header("Transfer-Encoding: chunked");
    client.set(CURLOPT_POSTFIELDS, "data");

    ASSERT_EQ(client.get(server.base_url() + "/"), CURLE_OK);

    // The server answers 400 on its own and records no request.
    EXPECT_EQ(client.status(), 400);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpsServer, ServesTheCertificateItWasGiven) {
    HttpsServer server(pki::rogue_server());
    Client client;

    // The rogue certificate does not chain to ca.pem, so verification fails before any request is
    // sent.
    EXPECT_EQ(client.get(server.base_url() + "/"), CURLE_PEER_FAILED_VERIFICATION);
}

TEST(ConnectProxy, TunnelsToTheRequestedTarget) {
    HttpsServer server(pki::trusted_server());
    server.push({.body = "through"});
    ConnectProxy proxy;
    Client client;
    client.set(CURLOPT_PROXY, proxy.url().c_str());

    ASSERT_EQ(client.get(server.base_url() + "/via"), CURLE_OK);

    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(client.body, "through");
    EXPECT_EQ(client.info_long(CURLINFO_HTTP_CONNECTCODE), 200);
    EXPECT_THAT(proxy.connect_targets(), ElementsAre(target));
    ASSERT_EQ(proxy.raw_requests().size(), 1u);
    EXPECT_THAT(proxy.raw_requests()[0],
                ::testing::StartsWith("CONNECT " + target + " HTTP/1.1\r\n"));
    EXPECT_EQ(server.requests().at(0).target, "/via");
}

TEST(ConnectProxy, AnswersBadGatewayWhenTheTargetIsClosed) {
    // The temporary server is destroyed at the end of this statement, leaving its port with no
    // listener.
    std::uint16_t closed_port = HttpsServer(pki::trusted_server()).port();
    ConnectProxy proxy;
    Client client;
    client.set(CURLOPT_PROXY, proxy.url().c_str());

    EXPECT_NE(client.get("https://127.0.0.1:" + std::to_string(closed_port) + "/"), CURLE_OK);

    // The proxy's own answer to CONNECT is 502, and curl reports it as the connect code.
    EXPECT_EQ(client.info_long(CURLINFO_HTTP_CONNECTCODE), 502);
}

} // namespace
} // namespace pl::test
