/*
 * Checks ApiClient against a local HTTPS test server that replies with queued answers in order and
 * records each request it receives, raw bytes included. run() drives one operation on a fresh
 * io_context to its end, so each call reads as blocking. The tests fix the exact bytes of start,
 * heartbeat and end requests, how answers and each status are turned into results or error texts,
 * that transport faults become network errors, that heartbeat and end keep their own time bounds,
 * and that trust, connection reuse, redirects and proxy variables behave as the client expects.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "connect_proxy.hpp"
#include "https_server.hpp"

namespace pl::api {
namespace {

namespace asio = boost::asio;
using test::Answer;
using test::HttpsServer;
using Behaviour = test::Answer::Behaviour;

// Returns only once io.run() runs out of work, which here means the operation has finished;
// `result` is an optional so T need not be default-constructible.
template <typename T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    std::optional<T> result;
    auto body = [&]() -> asio::awaitable<void> {
        result.emplace(co_await std::move(operation));
    };
    // An exception from the operation is rethrown here and escapes io.run() into the test, failing
    // it.
    asio::co_spawn(io, body(), [](std::exception_ptr error) {
        if (error) {
            std::rethrow_exception(error);
        }
    });
    io.run();
    return std::move(*result);
}

// A fixed identity keeps request bodies, and so their lengths, predictable.
Identity known_identity() {
    return {"user1", "pc-01"};
}

const char kStartBody[] =
    R"({"sessionId":"s-1","code":"123-456","heartbeatToken":"tok","meshAgentBootstrap":"M=1","expiresAt":"2026-12-15T19:00:00Z"})";

class ApiClientTest : public testing::Test {
protected:
    ApiClient client(HttpLimits limits = {}, IdentitySource identity = known_identity) {
        return ApiClient({server.base_url(), limits, std::move(identity)});
    }

    // The whole head the client must send, byte for byte and in this order; for the walk-in body
    // below the length is 57.
    std::string head(std::string_view path, std::size_t length) const {
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + server.authority() +
               "\r\nUser-Agent: pl-helpdock/0.1.0\r\nAccept: */*\r\n"
               "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    }

    // A server whose certificate the client trusts, alive for the whole test so its queue and
    // records can be read after each call.
    HttpsServer server{test::pki::trusted_server()};
};

TEST_F(ApiClientTest, RequestsAreExactlyTheseBytes) {
    // Four answers queued for the four calls, consumed in the same order.
    server.push({200, kStartBody});
    server.push({200, kStartBody});
    server.push({200, R"({"status":"waiting"})"});
    server.push({204, ""});
    auto api = client();
    ASSERT_TRUE(run(api.start(Walkin{})).has_value());
    ASSERT_TRUE(run(api.start(Permanent{"inst-7"})).has_value());
    ASSERT_TRUE(run(api.heartbeat("s-1", "tok")).has_value());
    ASSERT_TRUE(run(api.end("s-1", "tok")).has_value());

    const std::string walkin = R"({"mode":"walkin","osUsername":"user1","hostname":"pc-01"})";
    const std::string permanent =
        R"({"mode":"tray_launched","installId":"inst-7","osUsername":"user1","hostname":"pc-01"})";
    const std::string beat = R"({"sessionId":"s-1","token":"tok"})";
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].raw, head("/api/agent/attended/start", walkin.size()) + walkin);
    EXPECT_EQ(requests[1].raw, head("/api/agent/attended/start", permanent.size()) + permanent);
    EXPECT_EQ(requests[2].raw, head("/api/agent/attended/heartbeat", beat.size()) + beat);
    EXPECT_EQ(requests[3].raw, head("/api/agent/attended/end", beat.size()) + beat);
}

TEST_F(ApiClientTest, UnreadableNamesAreSentAsTheirFallbacks) {
    server.push({200, kStartBody});
    // An identity source that yields nothing readable; the body must carry the fallback names
    // instead.
    auto api = client({}, [] { return Identity{}; });
    ASSERT_TRUE(run(api.start(Walkin{})).has_value());
    EXPECT_EQ(server.requests().at(0).body,
              R"({"mode":"walkin","osUsername":"unknown","hostname":"unknown-host"})");
}

TEST_F(ApiClientTest, StartDecodesTheAnswer) {
    server.push({200, kStartBody});
    // 201 counts as success, a null bootstrap decodes as absent and an unknown field is ignored.
    server.push(
        {201,
         R"({"sessionId":"s","code":"c","heartbeatToken":"t","meshAgentBootstrap":null,"expiresAt":"x","extra":[1]})"});
    auto api = client();
    auto full = run(api.start(Walkin{}));
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(*full, (StartResponse{"s-1", "123-456", "tok", "M=1", "2026-12-15T19:00:00Z"}));
    auto bare = run(api.start(Walkin{}));
    ASSERT_TRUE(bare.has_value()) << bare.error().text();
    EXPECT_EQ(bare->mesh_agent_bootstrap, std::nullopt);
}

// The status handling differs per operation; each row is one exchange.
TEST_F(ApiClientTest, StatusHandlingPerOperation) {
    enum class Op { Start, Heartbeat, End };
    struct Case {
        const char* name;
        Op op;
        Answer answer;
        std::string outcome; // "ok" or the error's text
    };
    // String literals are split after \xff and before the "b" that follows the three-byte
    // sequence, because a hex escape would otherwise swallow the following hex digit. The bad byte
    // in an error body comes back replaced, not dropped. A 404 is not decoded even when its body
    // is valid JSON, and only the heartbeat turns a 401 into the auth error, whatever its body.
    const Case cases[] = {
        {"start 500", Op::Start, {500, "oops"}, "server returned 500: oops"},
        {"start 401 is a plain status", Op::Start, {401, "nope"}, "server returned 401: nope"},
        {"start bad utf-8 in error body",
         Op::Start,
         {503, "a\xff"
               "b"},
         "server returned 503: a\xEF\xBF\xBD"
         "b"},
        {"start without expiresAt",
         Op::Start,
         {200, R"({"sessionId":"s","code":"c","heartbeatToken":"t"})"},
         "decode error: missing field `expiresAt` at line 1 column 49"},
        {"start 404 with json body is not decoded",
         Op::Start,
         {404, kStartBody},
         std::string("server returned 404: ") + kStartBody},
        {"heartbeat 401", Op::Heartbeat, {401, "ignored"}, "auth rejected (401)"},
        {"heartbeat 401 with body cut short",
         Op::Heartbeat,
         {401, "0123456789", {}, {}, Behaviour::CutBody},
         "auth rejected (401)"},
        {"heartbeat 500", Op::Heartbeat, {500, "down"}, "server returned 500: down"},
        {"heartbeat string for bool",
         Op::Heartbeat,
         {200, R"({"status":"active","cancelled":"true"})"},
         "decode error: invalid type: string \"true\", expected a boolean at line 1 column 37"},
        {"heartbeat invalid utf-8 in a string",
         Op::Heartbeat,
         {200, "{\"status\":\"act\xc3ive\"}"},
         "ok"},
        {"end 204", Op::End, {204, ""}, "ok"},
        {"end 200 with body cut short",
         Op::End,
         {200, "0123456789", {}, {}, Behaviour::CutBody},
         "ok"},
        {"end 404", Op::End, {404, "gone"}, "server returned 404: gone"},
    };
    // One client serves every row, and each row queues exactly one answer, so rows cannot use up
    // each other's answers.
    auto api = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.push(c.answer);
        std::string outcome;
        switch (c.op) {
        case Op::Start: {
            auto r = run(api.start(Walkin{}));
            outcome = r ? "ok" : r.error().text();
            break;
        }
        case Op::Heartbeat: {
            auto r = run(api.heartbeat("s", "t"));
            outcome = r ? "ok" : r.error().text();
            break;
        }
        case Op::End: {
            auto r = run(api.end("s", "t"));
            outcome = r ? "ok" : r.error().text();
            break;
        }
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST_F(ApiClientTest, HeartbeatBodyBecomesTextBeforeDecoding) {
    // The bad byte is replaced before the JSON is read, so decoding succeeds and status carries
    // the replaced byte.
    server.push({200, "{\"status\":\"act\xc3ive\",\"cancelled\":true}"});
    auto api = client();
    auto r = run(api.heartbeat("s", "t"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, "act\xEF\xBF\xBDive");
    EXPECT_TRUE(r->cancelled);
}

TEST_F(ApiClientTest, TransportFailuresAreNetworkErrors) {
    struct Case {
        const char* name;
        Answer answer;
    };
    const Case cases[] = {
        {"connection dropped before the answer", {200, "", {}, {}, Behaviour::DropBeforeAnswer}},
        {"body cut short", {200, kStartBody, {}, {}, Behaviour::CutBody}},
        {"body over the limit", {200, std::string(2048, 'x')}},
        {"never answers", {200, "", {}, {}, Behaviour::NeverAnswer}},
    };
    // The third field caps the body: the 2048-byte answer in the table is over its 1024.
    auto api = client({std::chrono::milliseconds(2000), std::chrono::milliseconds(1500), 1024});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.push(c.answer);
        auto r = run(api.start(Walkin{}));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<ApiError::Network>()) << r.error().text();
        EXPECT_TRUE(r.error().text().starts_with("network error: ")) << r.error().text();
    }
}

TEST_F(ApiClientTest, NobodyListeningIsANetworkError) {
    std::string url;
    {
        HttpsServer gone(test::pki::trusted_server());
        url = gone.base_url();
    }
    ApiClient api({url, {}, known_identity});
    auto r = run(api.heartbeat("s", "t"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<ApiError::Network>()) << r.error().text();
}

// A listener that completes connections in its backlog but never says a word: the TLS
// handshake stalls for good.
class SilentListener {
public:
    // Names the loopback host by name while the acceptor is bound to the numeric address.
    std::string base_url() const {
        return "https://" + std::string(test::kLoopbackHost) + ":" +
               std::to_string(acceptor_.local_endpoint().port());
    }

private:
    asio::io_context io_;
    // Port 0 takes a free port, and constructing the acceptor with an endpoint also starts
    // listening. io_ never runs and nothing accepts, so the kernel completes connections that then
    // get no TLS reply.
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
};

// Heartbeat and end request each end within their own bound, connecting included, however
// long the client's own limits are.
TEST_F(ApiClientTest, HeartbeatAndEndEndWithinTheirOwnBounds) {
    using namespace std::chrono_literals;
    SilentListener silent;
    struct Case {
        const char* name;
        std::string base_url;
    };
    const Case cases[] = {
        {"the server never answers", server.base_url()},
        {"the TLS handshake never completes", silent.base_url()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default answer serves once the queue is empty; in the silent case the server is
        // never reached at all.
        server.set_default_answer({200, "", {}, {}, Behaviour::NeverAnswer});
        // Client limits of 20 seconds sit far above both bounds, so only heartbeat_limit and
        // end_limit can end these calls.
        ApiClient::Options options{c.base_url, {20s, 20s, 1 << 20}, known_identity};
        options.heartbeat_limit = 800ms;
        options.end_limit = 500ms;
        ApiClient api(options);
        // Each call must fail no sooner than 50 ms before its own bound and within 1.5 s after it:
        // the end, bounded at 500 ms, must take from 450 ms up to under 2000 ms.
        for (auto [limit, is_end] : {std::pair{800ms, false}, std::pair{500ms, true}}) {
            auto begun = std::chrono::steady_clock::now();
            auto failure =
                is_end ? run(api.end("s", "t")).error() : run(api.heartbeat("s", "t")).error();
            auto took = std::chrono::steady_clock::now() - begun;
            EXPECT_TRUE(failure.is<ApiError::Network>()) << failure.text();
            EXPECT_GE(took, limit - 50ms);
            EXPECT_LT(took, limit + 1500ms);
        }
    }
}

// A heartbeat's 401 and an end's success are final once their head has arrived: a body that
// never finishes holds neither up.
TEST_F(ApiClientTest, AnswersKnownFromTheirHeadDoNotWaitForTheBody) {
    using namespace std::chrono_literals;
    ApiClient::Options options{server.base_url(), {20s, 20s, 1 << 20}, known_identity};
    options.heartbeat_limit = 5s;
    options.end_limit = 5s;
    ApiClient api(options);
    auto begun = std::chrono::steady_clock::now();
    // The head arrives but the body never finishes; the 401 in the head alone must give the auth
    // error.
    server.push({401, "denied", {}, {}, Behaviour::StallBody});
    auto beat = run(api.heartbeat("s", "t"));
    ASSERT_FALSE(beat.has_value());
    EXPECT_TRUE(beat.error().is<ApiError::Unauthorized>()) << beat.error().text();
    // 299 is included to show that every 2xx status ends the session from its head alone.
    for (int status : {200, 204, 299}) {
        SCOPED_TRACE(status);
        server.push({status, "{}", {}, {}, Behaviour::StallBody});
        auto ended = run(api.end("s", "t"));
        EXPECT_TRUE(ended.has_value()) << ended.error().text();
    }
    // All four calls finish inside 3 s while each bound is 5 s, so none waited on a stalled body.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    // An end that failed still reads its body for the error's text.
    server.push({404, "no such session"});
    auto refused = run(api.end("s", "t"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "server returned 404: no such session");
}

TEST(ApiClientTrust, CertificateFromAnUntrustedRootIsRefused) {
    // The rogue certificate fails the check, so TLS stops before any request is sent and the
    // server records none.
    HttpsServer rogue(test::pki::rogue_server());
    rogue.push({200, kStartBody});
    ApiClient api({rogue.base_url(), {}, known_identity});
    auto r = run(api.start(Walkin{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<ApiError::Network>()) << r.error().text();
    EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(ApiClientTest, HeartbeatsReuseOneConnection) {
    // The default answer serves all three heartbeats without queuing one per call.
    server.set_default_answer({200, R"({"status":"waiting"})"});
    auto api = client();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(run(api.heartbeat("s", "t")).has_value());
    }
    // One handshake for three requests shows the connection was kept and reused.
    EXPECT_EQ(server.tls_handshakes(), 1);
    EXPECT_EQ(server.requests().size(), 3U);
}

TEST_F(ApiClientTest, RedirectsAreFollowedUpToTen) {
    auto api = client();
    server.push_redirect_chain(1, {200, kStartBody}, 307);
    auto once = run(api.start(Walkin{}));
    ASSERT_TRUE(once.has_value()) << once.error().text();
    // A 307 keeps the method and the body.
    EXPECT_EQ(server.requests().back().method, "POST");
    // The last recorded request is the hop, still a POST, the target the redirect named.
    EXPECT_EQ(server.requests().back().target, "/hop/1");

    server.push_redirect_chain(10, {200, kStartBody});
    auto ten = run(api.start(Walkin{}));
    EXPECT_TRUE(ten.has_value()) << ten.error().text();

    // Eleven hops go one past the limit and must end as a network error.
    server.push_redirect_chain(11, {200, kStartBody});
    auto eleven = run(api.start(Walkin{}));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_TRUE(eleven.error().is<ApiError::Network>()) << eleven.error().text();
}

TEST_F(ApiClientTest, RedirectAwayFromHttpsIsRefused) {
    // The session token must never travel in the clear.
    server.push(Answer::redirect(307, "http://" + server.authority() + "/x"));
    auto api = client();
    auto r = run(api.heartbeat("s", "t"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<ApiError::Network>()) << r.error().text();
    // Only the first request reached the server; the plain-http target was not followed.
    EXPECT_EQ(server.requests().size(), 1U);
}

// Sets a variable for one scope and removes it afterwards; unlike TmpdirSetTo it does not bring
// back an earlier value. On Windows, _putenv_s with an empty value removes the variable.
class ScopedEnv {
public:
#ifdef _WIN32
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::_putenv_s(name, value.c_str());
    }
    ~ScopedEnv() {
        ::_putenv_s(name_, "");
    }
#else
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        ::unsetenv(name_);
    }
#endif

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
};

TEST_F(ApiClientTest, ProxyIsTakenFromHttpsProxy) {
    test::ConnectProxy proxy;
    ScopedEnv env("HTTPS_PROXY", proxy.url());
    server.push({200, kStartBody});
    auto api = client();
    auto r = run(api.start(Walkin{}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Exactly one CONNECT, to the server's authority, and the request itself still reached the
    // server through it.
    EXPECT_EQ(proxy.connect_targets(), std::vector<std::string>{server.authority()});
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(ApiClientTest, NoProxyBypassesTheProxy) {
    test::ConnectProxy proxy;
    ScopedEnv env("HTTPS_PROXY", proxy.url());
    // Listing the loopback host in NO_PROXY must make the client connect directly, so the proxy
    // sees no CONNECT.
    ScopedEnv bypass("NO_PROXY", std::string(test::kLoopbackHost));
    server.push({200, kStartBody});
    auto api = client();
    ASSERT_TRUE(run(api.start(Walkin{})).has_value());
    EXPECT_TRUE(proxy.connect_targets().empty());
}

} // namespace
} // namespace pl::api
