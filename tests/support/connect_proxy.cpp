/*
 * Implements a loopback proxy that accepts plain TCP connections, reads one HTTP request head and
 * tunnels only CONNECT requests. Each accepted socket becomes a shared Tunnel, and serve runs as
 * one coroutine per tunnel. It reads the head, records it and answers 405 to anything else. For a
 * CONNECT it resolves and connects the target and answers 502 on failure or 200 on success. After
 * a 200 it forwards any bytes sent past the head, then copies both directions concurrently until
 * both end. Recorded heads and targets live in Impl behind one mutex; serving coroutines append to
 * them and the public accessors copy them out.
 */
#include "connect_proxy.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "https_server.hpp"
#include "listener.hpp"

namespace pl::test {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// GCC 12 miscompiles co_await inside if and loop conditions, so results go into locals first.

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Upper bound in bytes on a request head; read_head gives up once the buffer exceeds it with no
// blank line found.
constexpr std::size_t kMaxHead = 16 * 1024;

// Holds both sockets of one proxied connection; upstream is created on the client's executor so
// both are driven by the same context. closed records that close ran, which connect_upstream
// checks after its connect completes.
struct Tunnel {
    explicit Tunnel(tcp::socket socket)
        : client(std::move(socket)), upstream(client.get_executor()) {}

    // Closing both sockets ends any pending read or write on them, which is how one failing pipe
    // direction stops the other; close errors are ignored because the tunnel is finished either
    // way.
    void close() {
        closed = true;
        error_code ignored;
        client.close(ignored);
        upstream.close(ignored);
    }

    tcp::socket client;
    tcp::socket upstream;
    bool closed = false;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

struct Target {
    std::string host;
    std::string port;
};

// "host:port" or "[v6]:port".
std::optional<Target> split_target(std::string_view target) {
    // The last colon separates the port, so a bracketed IPv6 host keeps its inner colons; a
    // missing colon, an empty host or an empty port is rejected.
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) {
        return std::nullopt;
    }
    auto host = target.substr(0, colon);
    // For "[::1]:8080" the host "[::1]" loses its brackets to become "::1" with port "8080"; "[]"
    // is too short and stays as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return Target{std::string(host), std::string(target.substr(colon + 1))};
}

// The target of a "CONNECT target HTTP/1.x" line.
std::optional<std::string> connect_target(std::string_view head) {
    // Only the first line matters; with no CRLF, find gives npos and the whole head is used.
    auto line = head.substr(0, head.find("\r\n"));
    constexpr std::string_view kMethod = "CONNECT ";
    // The search starts after "CONNECT ", so for "CONNECT a.test:443 HTTP/1.1" the space at index
    // 18 ends the target "a.test:443"; a line shorter than the prefix yields npos and is rejected.
    auto space = line.find(' ', kMethod.size());
    if (!line.starts_with(kMethod) || space == std::string_view::npos ||
        !line.substr(space + 1).starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    return std::string(line.substr(kMethod.size(), space - kMethod.size()));
}

// Reads into buffer until it holds a blank line and returns the head's length including the
// closing CRLF CRLF; bytes read past it stay in buffer for the caller. Returns nullopt on any read
// error, EOF included, or once the head grows past kMaxHead.
asio::awaitable<std::optional<std::size_t>> read_head(tcp::socket& socket, std::string& buffer) {
    std::array<char, 4096> chunk;
    for (;;) {
        // Checked before every read, so a head already in the buffer is found without waiting for
        // more data.
        if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            co_return end + 4;
        }
        if (buffer.size() > kMaxHead) {
            co_return std::nullopt;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec) {
            co_return std::nullopt;
        }
        buffer.append(chunk.data(), n);
    }
}

// Writes all of bytes and reports success as a bool instead of throwing, matching how the other
// coroutines handle errors.
asio::awaitable<bool> send(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
    co_return !ec;
}

// Resolves the target and tries its endpoints in turn on t.upstream; returns true only when a
// connection was made and the tunnel was not closed meanwhile.
asio::awaitable<bool> connect_upstream(Tunnel& t, const Target& target) {
    tcp::resolver resolver(t.upstream.get_executor());
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, kTuple);
    if (resolve_error) {
        co_return false;
    }
    auto [connect_error, endpoint] = co_await asio::async_connect(t.upstream, endpoints, kTuple);
    if (t.closed) { // the proxy stopped while connecting; async_connect reopened the socket
        t.close();
        co_return false;
    }
    error_code ignored;
    // Disables Nagle on the upstream leg; failing to set it does not fail the tunnel.
    t.upstream.set_option(tcp::no_delay(true), ignored);
    co_return !connect_error;
}

// An orderly end is passed on as a half-close, so the other direction can still finish.
asio::awaitable<void> pipe(Tunnel& t, tcp::socket& from, tcp::socket& to) {
    // Copies from one socket to the other in chunks of up to 16 KiB until the source ends or an
    // error occurs.
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        auto [read_error, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
        // A clean EOF is passed on only as a send shutdown; the opposite pipe keeps running until
        // its own source ends.
        if (read_error == asio::error::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        bool sent = false;
        if (!read_error) {
            sent = co_await send(to, std::string_view(chunk.data(), n));
        }
        // Any other read error, or a failed write, closes the whole tunnel, so the opposite pipe's
        // pending read fails and both coroutines return.
        if (!sent) {
            t.close();
            co_return;
        }
    }
}

} // namespace

struct ConnectProxy::Impl {
    // The listener gets a factory that wraps each accepted socket in a Tunnel and a callback
    // returning the serve coroutine for it; the callback captures this, so the listener must stop
    // before Impl goes away.
    Impl() {
        listener.start(
            [](tcp::socket socket) { return std::make_shared<Tunnel>(std::move(socket)); },
            [this](TunnelPtr t) { return serve(std::move(t)); });
    }

    void stop() { listener.stop(); }

    // t is held by value for the whole coroutine, keeping the Tunnel alive while both pipes use
    // it.
    asio::awaitable<void> serve(TunnelPtr t) {
        std::string buffer;
        auto head_end = co_await read_head(t->client, buffer);
        if (!head_end) {
            co_return;
        }
        auto target = connect_target(std::string_view(buffer).substr(0, *head_end));
        // Every complete head is recorded, including ones that are not CONNECT; the target list
        // grows only for valid CONNECT lines.
        record(buffer.substr(0, *head_end), target);
        if (!target) {
            co_await send(t->client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n");
            co_return;
        }
        // A target that cannot be split, such as one without a port, is answered 502 like a failed
        // connect.
        auto upstream = split_target(*target);
        bool connected = false;
        if (upstream) {
            connected = co_await connect_upstream(*t, *upstream);
        }
        if (!connected) {
            co_await send(t->client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n");
            co_return;
        }
        bool answered = co_await send(t->client, "HTTP/1.1 200 Connection established\r\n\r\n");
        if (!answered) {
            co_return;
        }
        // Bytes the client sent after the head were already read into buffer by read_head and must
        // reach the upstream before piping starts, to keep the stream in order.
        bool forwarded = co_await send(t->upstream, std::string_view(buffer).substr(*head_end));
        if (!forwarded) {
            co_return;
        }
        // Runs both directions at once and resumes only when both have returned, whether by EOF on
        // each side or by a close from one of them.
        co_await (pipe(*t, t->client, t->upstream) && pipe(*t, t->upstream, t->client));
        t->close();
    }

    void record(std::string head, const std::optional<std::string>& target) {
        std::lock_guard lock(mutex);
        heads.push_back(std::move(head));
        if (target) {
            targets.push_back(*target);
        }
    }

    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::string> heads;
    // Last, so it stops before what its tunnels use goes.
    Listener<Tunnel> listener;
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

// Stops the listener while Impl is still whole, before the unique_ptr destroys its members.
ConnectProxy::~ConnectProxy() {
    impl_->stop();
}

std::uint16_t ConnectProxy::port() const {
    return impl_->listener.port();
}

// Returns a copy taken under the lock, so callers can read while tunnels are still being served.
std::vector<std::string> ConnectProxy::connect_targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

std::vector<std::string> ConnectProxy::raw_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heads;
}

} // namespace pl::test
