#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pl::test {

// The name tests reach the fixtures by. Schannel under Wine matches no IP address against a
// certificate's IP names, so the Windows build goes by name.
#ifdef _WIN32
inline constexpr std::string_view kLoopbackHost = "localhost";
#else
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
#endif

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TlsFiles {
    std::string cert_file;
    std::string key_file;
};

// A request exactly as the client sent it, and taken apart.
struct Request {
    std::string raw; // head and body, byte for byte
    std::string method;
    std::string target;
    HeaderList headers; // in order, names as sent
    std::string body;

    // First header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
    enum class Behaviour {
        Normal,
        NeverAnswer,      // read the request, then hold the connection until either side closes
        DropBeforeAnswer, // close the TCP connection right after reading the request
        CutBody,          // promise more body than is sent, send half of it, then close
        StallBody,        // promise one byte more than the body, send the body, then hold
    };

    // Empty braces keep designated initializers clear of GCC's missing-initializer warning.
    int status = 200;
    std::string body{};
    // Sent as given. Content-Length is added unless listed here or the status never has a body
    // (1xx, 204, 304; their body is not sent either).
    HeaderList headers{};
    std::chrono::milliseconds delay{0};
    Behaviour behaviour = Behaviour::Normal;

    static Answer redirect(int status, std::string location);
};

using Handler = std::function<std::optional<Answer>(const Request&)>;

// A real HTTPS/1.1 server on 127.0.0.1 with scripted answers, serving on its own thread from
// construction to destruction. Persistent connections are served until the client closes or
// asks to close. The Windows build has the same class in remote_fixtures.cpp: there the server
// runs in pl-fixture-host, the Linux process the test program runs under.
class HttpsServer {
public:
    // Port 0 picks a free one.
    explicit HttpsServer(const TlsFiles& files, std::uint16_t port = 0);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // https://AUTHORITY
    std::string authority() const; // kLoopbackHost:PORT

    // Answers are taken one per request in FIFO order, after the handler declined.
    void push(Answer answer);
    // Pushes `hops` redirects to /hop/1 ... /hop/N, then `last`.
    void push_redirect_chain(int hops, Answer last, int status = 302);
    void set_default_answer(Answer answer);
    // Consulted first, on the server thread; nullopt falls through to the queue.
    void set_handler(Handler handler);

    std::vector<Request> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    int tls_handshakes() const;
    int connections() const;
    // Connections the client closed down to TCP (its FIN arrived), after TLS or without it.
    int closed_by_peer() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#ifdef PL_TEST_PKI_DIR
// Files of the build's test PKI; only where the test build defines its location.
namespace pki {
inline std::string file(std::string_view name) {
    return std::string(PL_TEST_PKI_DIR) + "/" + std::string(name);
}
inline TlsFiles trusted_server() {
    return {file("server.pem"), file("server.key")};
}
inline TlsFiles rogue_server() {
    return {file("rogue-server.pem"), file("rogue-server.key")};
}
} // namespace pki
#endif

} // namespace pl::test
