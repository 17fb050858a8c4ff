/*
 * Serves scripted HTTPS/1.1 answers: the Listener turns each accepted socket into a Connection
 * (TLS stream, timer, receive buffer) and runs Impl::serve on it. serve does the TLS handshake,
 * then repeats serve_one: read_head gathers bytes up to the blank line, parse_head takes the head
 * apart, read_until_size waits for the declared body, record logs the request and wakes waiters,
 * and answer_for takes the handler's answer, else the queue's front, else the fallback. respond
 * sends it per its Behaviour and says whether the connection stays open. The public methods share
 * queue, fallback, handler and log with the server thread under one mutex.
 */
#include "https_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "header_lookup.hpp"
#include "listener.hpp"

namespace pl::test {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// GCC 12 miscompiles co_await inside if and loop conditions, so results go into locals first.

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Cap on buffered bytes while no blank line has been found; once the buffer exceeds it, read_head
// stops reading and the connection ends.
constexpr std::size_t kMaxHead = 64 * 1024;
// Long enough for a polite client to answer close_notify, short enough not to stall a test.
constexpr std::chrono::milliseconds kShutdownGrace{500};

// Strips only spaces and tabs from both ends; an all-blank input becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// True when any header named `name` (any case, all such headers searched) has `token` among its
// comma-separated items, trimmed and compared without case. Example: "Connection: Keep-Alive,
// Upgrade" lists "keep-alive"; empty items between commas never match a non-empty token.
bool lists_token(const HeaderList& headers, std::string_view name, std::string_view token) {
    for (const auto& [key, value] : headers) {
        if (!equal_nocase(key, name)) {
            continue;
        }
        std::string_view rest = value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (equal_nocase(trim(rest.substr(0, comma)), token)) {
                return true;
            }
            // When comma is npos, substr(0, comma) already took all of rest, so the loop ends
            // here.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return false;
}

// What parse_head gives serve_one: the request without raw bytes or body, plus the framing facts
// that decide how much to read and whether to keep the connection.
struct Head {
    Request request;
    std::size_t content_length = 0;
    bool keep_alive = true;
    bool expects_continue = false;
};

// Splits at the first two spaces; everything after the second must be exactly one of the two
// versions, so a target containing a space fails. Example: "GET /a HTTP/1.0" gives method GET,
// target /a, keep_alive false.
bool parse_request_line(std::string_view line, Head& head) {
    auto first = line.find(' ');
    // When first is npos, first + 1 wraps to 0; the line then has no space at all, so second is
    // npos too and the check rejects it.
    auto second = line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
        return false;
    }
    auto version = line.substr(second + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return false;
    }
    head.request.method = std::string(line.substr(0, first));
    head.request.target = std::string(line.substr(first + 1, second - first - 1));
    // HTTP/1.0 starts as closing; parse_head may still turn keep-alive on through a Connection
    // header.
    head.keep_alive = version == "HTTP/1.1";
    return !head.request.method.empty() && !head.request.target.empty();
}

// Every line needs a colon after a non-empty name, so an empty line inside the head rejects it.
// Names keep their case and spacing; values are trimmed.
bool parse_header_lines(std::string_view lines, HeaderList& headers) {
    while (!lines.empty()) {
        auto end = lines.find("\r\n");
        auto line = lines.substr(0, end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 2);
    }
    return true;
}

// No header means no body, leaving length at 0. Otherwise only the first Content-Length is read,
// and its whole trimmed value must be digits that fit size_t: "-5", "+5", "12a" and overflow all
// fail.
bool parse_content_length(const HeaderList& headers, std::size_t& length) {
    const std::string* value = find_header(headers, "Content-Length");
    if (value == nullptr) {
        return true;
    }
    const char* end = value->data() + value->size();
    auto [ptr, ec] = std::from_chars(value->data(), end, length);
    return ec == std::errc{} && ptr == end;
}

// `text` is the head without its final blank line. Chunked bodies are refused: our client
// never sends them, and a reader without them keeps the raw bytes simple.
std::optional<Head> parse_head(std::string_view text) {
    Head head;
    auto line_end = text.find("\r\n");
    if (!parse_request_line(text.substr(0, line_end), head)) {
        return std::nullopt;
    }
    auto lines =
        line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 2);
    HeaderList& headers = head.request.headers;
    // Any Transfer-Encoding, whatever its value, rejects the request, as does a malformed
    // Content-Length.
    if (!parse_header_lines(lines, headers) || find_header(headers, "Transfer-Encoding") ||
        !parse_content_length(headers, head.content_length)) {
        return std::nullopt;
    }
    // HTTP/1.1 keeps alive by default and HTTP/1.0 only with a keep-alive token; a close token
    // overrides both. Example: HTTP/1.0 with "Connection: keep-alive, close" gives false.
    head.keep_alive = (head.keep_alive || lists_token(headers, "Connection", "keep-alive")) &&
                      !lists_token(headers, "Connection", "close");
    head.expects_continue = lists_token(headers, "Expect", "100-continue");
    return head;
}

// Linear search of a fixed table; an unlisted code still gets a status line, with reason
// "Unknown".
std::string_view reason_of(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) {
            return reason;
        }
    }
    return "Unknown";
}

// Such answers never carry a body, so neither a body nor a length is sent.
bool bodiless(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// declared_length only sets the announced Content-Length, which lets CutBody and StallBody promise
// more than they send. A Content-Length the answer lists itself suppresses it, and bodiless
// statuses never get one.
std::string head_of(const Answer& answer, std::size_t declared_length) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
    head += reason_of(answer.status);
    head += "\r\n";
    for (const auto& [name, value] : answer.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (!bodiless(answer.status) && find_header(answer.headers, "Content-Length") == nullptr) {
        head += "Content-Length: " + std::to_string(declared_length) + "\r\n";
    }
    return head + "\r\n";
}

// close() sets closed before shutting the socket, so coroutines woken by the cancelled operations
// can tell a server-side close from the peer's.
struct Connection {
    Connection(tcp::socket socket, ssl::context& tls)
        : stream(std::move(socket), tls), timer(stream.get_executor()) {}

    void close() {
        closed = true;
        error_code ignored;
        // Closing the socket makes pending reads and writes fail, which ends hold, ended_by_peer
        // and any await on the stream.
        stream.lowest_layer().close(ignored);
        // Wakes a pending pause or the grace timer in close_gracefully.
        timer.cancel();
    }

    ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    std::string buffer; // received, not yet taken as a request
    bool closed = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Appends whatever one read delivers, at most 16 KiB; false means the stream ended or failed.
asio::awaitable<bool> receive_more(Connection& c) {
    std::array<char, 16 * 1024> chunk;
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(chunk), kTuple);
    c.buffer.append(chunk.data(), n);
    co_return !ec;
}

// Position just past the blank line ending the head; nullopt when the connection ended first.
asio::awaitable<std::optional<std::size_t>> read_head(Connection& c) {
    for (;;) {
        // Searches the whole buffer each time, so a terminator split across two reads is still
        // found.
        if (auto end = c.buffer.find("\r\n\r\n"); end != std::string::npos) {
            co_return end + 4;
        }
        // Checked only after the search fails, so a head that arrives complete within one read is
        // accepted even past the cap.
        if (c.buffer.size() > kMaxHead) {
            co_return std::nullopt;
        }
        bool more = co_await receive_more(c);
        if (!more) {
            co_return std::nullopt;
        }
    }
}

// Extra bytes beyond size, such as a pipelined next request, stay in the buffer.
asio::awaitable<bool> read_until_size(Connection& c, std::size_t size) {
    while (c.buffer.size() < size) {
        bool more = co_await receive_more(c);
        if (!more) {
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<bool> send(Connection& c, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(bytes), kTuple);
    co_return !ec;
}

// Reports whether the connection is still open afterwards; a close during the wait cancels the
// timer, and the flag read after it tells.
asio::awaitable<bool> pause(Connection& c, std::chrono::milliseconds delay) {
    if (delay.count() > 0 && !c.closed) {
        c.timer.expires_after(delay);
        co_await c.timer.async_wait(kTuple);
    }
    co_return !c.closed;
}

// Holds the connection without answering until the peer or the server closes it.
asio::awaitable<void> hold(Connection& c) {
    // Discards what arrives so the buffer stays small; ends only when a read fails, by the peer
    // closing or by close().
    for (bool more = true; more;) {
        c.buffer.clear();
        more = co_await receive_more(c);
    }
}

// Sends close_notify and waits for the peer's reply, but the timer forces close() after
// kShutdownGrace; close() follows in either case. The lambda holds c, keeping the connection alive
// until the timer fires or is cancelled.
asio::awaitable<void> close_gracefully(ConnectionPtr c) {
    if (c->closed) {
        co_return;
    }
    c->timer.expires_after(kShutdownGrace);
    c->timer.async_wait([c](error_code ec) {
        // A cancelled wait (close() already ran) yields an error, so only a real expiry closes
        // here.
        if (!ec) {
            c->close();
        }
    });
    co_await c->stream.async_shutdown(kTuple);
    c->close();
}

} // namespace

struct HttpsServer::Impl {
    Impl(const TlsFiles& files, std::uint16_t port) : listener(port) {
        tls.use_certificate_chain_file(files.cert_file);
        tls.use_private_key_file(files.key_file, ssl::context::pem);
    }

    void start() {
        // The first lambda builds each Connection on the socket's own executor; the second runs
        // one serve coroutine per connection. Both capture this, so Impl must outlive the listener
        // thread.
        listener.start(
            [this](tcp::socket socket) {
                return std::make_shared<Connection>(std::move(socket), tls);
            },
            [this](ConnectionPtr c) { return serve(std::move(c)); });
    }

    void stop() { listener.stop(); }

    asio::awaitable<void> serve(ConnectionPtr c) {
        // A failed handshake ends the connection without counting it.
        auto [ec] = co_await c->stream.async_handshake(ssl::stream_base::server, kTuple);
        if (ec) {
            co_return;
        }
        ++handshakes;
        for (bool more = true; more;) {
            more = co_await serve_one(c);
        }
        // After the last request, tells whether the client's FIN arrived, for closed_by_peer().
        bool by_peer = co_await ended_by_peer(*c);
        if (by_peer) {
            ++peer_closes;
        }
    }

    // Once the client has ended TLS (or gone): whether it also closes the TCP connection. A
    // close_notify alone is not enough: while another process holds a copy of the client's
    // socket, no FIN comes.
    static asio::awaitable<bool> ended_by_peer(Connection& c) {
        // Reads raw TCP below TLS, discarding bytes, until a read fails.
        std::array<char, 256> rest;
        for (;;) {
            if (c.closed) {
                co_return false; // the server closed it, or is stopping
            }
            auto [ec, n] =
                co_await c.stream.next_layer().async_read_some(asio::buffer(rest), kTuple);
            if (ec) {
                // close() sets closed before closing the socket, so an error our own close caused
                // reports false.
                co_return !c.closed;
            }
        }
    }

    // False when the connection is done.
    asio::awaitable<bool> serve_one(ConnectionPtr c) {
        // Order matters: head, optional 100 Continue, full body, then log, then answer, so a test
        // waiting on requests sees each one before its reply is sent.
        auto head_end = co_await read_head(*c);
        if (!head_end) {
            co_return false;
        }
        // head_end - 4 drops the blank line, so the last header line has no trailing CRLF for
        // parse_header_lines.
        auto head = parse_head(std::string_view(c->buffer).substr(0, *head_end - 4));
        if (!head) {
            // A malformed head gets a fixed 400 and the connection ends; the request is never
            // logged.
            co_await send(*c, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n");
            co_await close_gracefully(c);
            co_return false;
        }
        // Example: head ends at byte 120 with Content-Length 30, so this request occupies the
        // first 150 buffered bytes.
        std::size_t total = *head_end + head->content_length;
        // 100 Continue goes out only while the body is not fully buffered yet; a client that sent
        // it at once gets none.
        if (head->expects_continue && c->buffer.size() < total) {
            bool sent = co_await send(*c, "HTTP/1.1 100 Continue\r\n\r\n");
            if (!sent) {
                co_return false;
            }
        }
        bool complete = co_await read_until_size(*c, total);
        if (!complete) {
            co_return false;
        }
        Request& request = head->request;
        // raw is this request's exact bytes; erase keeps any following bytes for the next
        // serve_one.
        request.raw = c->buffer.substr(0, total);
        request.body = c->buffer.substr(*head_end, head->content_length);
        c->buffer.erase(0, total);
        record(request);
        bool keep = co_await respond(c, answer_for(request), head->keep_alive);
        co_return keep;
    }

    asio::awaitable<bool> respond(ConnectionPtr c, Answer answer, bool client_keeps_alive) {
        // The delay applies to every behaviour; a close during it ends the connection with nothing
        // sent.
        bool open = co_await pause(*c, answer.delay);
        if (!open) {
            co_return false;
        }
        switch (answer.behaviour) {
        case Answer::Behaviour::NeverAnswer:
            co_await hold(*c);
            co_return false;
        case Answer::Behaviour::DropBeforeAnswer:
            c->close();
            co_return false;
        case Answer::Behaviour::CutBody:
            // Announces the full body size, at least 1, but sends only the first half, rounded
            // down, then closes. Example: 10-byte body announces 10 and sends 5; an empty body
            // announces 1 and sends 0.
            co_await send(*c, head_of(answer, std::max<std::size_t>(answer.body.size(), 1)) +
                                  answer.body.substr(0, answer.body.size() / 2));
            c->close();
            co_return false;
        case Answer::Behaviour::StallBody:
            // Announces one byte more than it sends, then holds, so the client waits for a byte
            // that never comes.
            co_await send(*c, head_of(answer, answer.body.size() + 1) + answer.body);
            co_await hold(*c);
            co_return false;
        case Answer::Behaviour::Normal:
            break;
        }
        std::string bytes = head_of(answer, answer.body.size());
        if (!bodiless(answer.status)) {
            bytes += answer.body;
        }
        bool sent = co_await send(*c, bytes);
        if (!sent) {
            co_return false;
        }
        // Stays open only when the client wants it and the answer itself did not list Connection:
        // close.
        if (client_keeps_alive && !lists_token(answer.headers, "Connection", "close")) {
            co_return true;
        }
        co_await close_gracefully(c);
        co_return false;
    }

    // Notifies after releasing the lock, so woken waiters can take it at once.
    void record(const Request& request) {
        {
            std::lock_guard lock(mutex);
            log.push_back(request);
        }
        arrived.notify_all();
    }

    Answer answer_for(const Request& request) {
        // The handler is copied under the lock and called without it, so it may call the server's
        // locking methods and set_handler can replace it meanwhile.
        Handler hook;
        {
            std::lock_guard lock(mutex);
            hook = handler;
        }
        if (hook) {
            if (auto answer = hook(request)) {
                return std::move(*answer);
            }
        }
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            // Returned as a copy, so the fallback answers every request once the queue is empty.
            return fallback;
        }
        Answer next = std::move(queue.front());
        queue.pop_front();
        return next;
    }

    ssl::context tls{ssl::context::tls_server};
    // Atomic because the test thread reads these without the mutex.
    std::atomic<int> handshakes{0};
    std::atomic<int> peer_closes{0};

    // mutable so the const accessors can lock and wait.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::deque<Answer> queue;
    Answer fallback;
    Handler handler;
    std::vector<Request> log;
    // Last, so it stops before what its connections use goes.
    Listener<Connection> listener;
};

HttpsServer::HttpsServer(const TlsFiles& files, std::uint16_t port)
    : impl_(std::make_unique<Impl>(files, port)) {
    // The port is bound by the Listener constructor before start(), so port() is valid right after
    // construction.
    impl_->start();
}

HttpsServer::~HttpsServer() {
    // stop() joins the server thread, so no coroutine touches Impl while it is destroyed.
    impl_->stop();
}

std::uint16_t HttpsServer::port() const {
    return impl_->listener.port();
}

void HttpsServer::push(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(answer));
}

void HttpsServer::set_default_answer(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(answer);
}

void HttpsServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<Request> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests logged since start, not new ones; false when fewer than count arrived
    // within timeout.
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

int HttpsServer::tls_handshakes() const {
    return impl_->handshakes;
}

int HttpsServer::connections() const {
    return impl_->listener.accepted();
}

int HttpsServer::closed_by_peer() const {
    return impl_->peer_closes;
}

} // namespace pl::test
