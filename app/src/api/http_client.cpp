#include "api/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#if defined(_WIN32)
#include "api/trusted_roots.hpp"
#else
#include "api/root_store.hpp"
#endif
#include "build_config.hpp"
#include "common/own_executor.hpp"
#include "platform/console.hpp"

namespace pl::api {
namespace asio = boost::asio;

namespace {

constexpr char kUserAgent[] = "pl-helpdock/0.1.0";
constexpr long kMaxRedirects = 10;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kKeepAliveSeconds = 15;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    return std::string(colon == std::string_view::npos ? url : url.substr(0, colon));
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Every connection's socket (a proxy's included) is made close-on-exec, on Windows not
// inheritable, from the start: libcurl 7.88 makes them without, and a process that another
// thread starts meanwhile (WebKit starts its own whenever it likes) would keep a copy, so that
// our close of the connection sends no FIN. Marking it later would race with such a start.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
#if defined(_WIN32)
    return ::WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#endif
}

} // namespace

// One POST in flight: everything curl points into lives here until the transfer is done.
struct Transfer {
    // Called on the engine thread; hands the result over to the waiter's executor.
    using Deliver = asio::any_completion_handler<void(HttpExchange)>;

    Transfer(std::string u, std::string b, RequestOptions o, Deliver d)
        : url(std::move(u)), body(std::move(b)), options(std::move(o)), deliver(std::move(d)) {}
    ~Transfer() {
        release_easy();
        curl_slist_free_all(headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void release_easy() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
    }

    std::string url;
    std::string body;
    RequestOptions options;
    Deliver deliver;
    HttpLimits limits;
    CURLSH* pool = nullptr; // the client's connections
    std::string proxy;
    std::string no_proxy;
    std::size_t max_body = 0;

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    // Each header block curl passes up: a redirect it follows, an interim 1xx, or the final
    // answer. Only the final one counts as "the answer's head has arrived".
    std::optional<long> block_status;
    bool block_has_location = false;
    std::optional<long> final_status;
    std::string response;
    bool too_large = false;
    bool stopped_at_head = false; // ended on purpose once a head that is enough had arrived
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos && line.size() >= space + 4) {
            status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        }
        t->block_status = status;
        t->block_has_location = false;
    } else if (line == "\r\n" || line == "\n") {
        if (t->block_status) {
            long s = *t->block_status;
            bool followed_redirect = s / 100 == 3 && t->block_has_location;
            if (s >= 200 && !followed_redirect) {
                t->final_status = s;
                if (t->options.head_is_enough && t->options.head_is_enough(s)) {
                    t->stopped_at_head = true;
                    return 0; // makes curl end the transfer before the body
                }
            }
        }
    } else if (starts_with_nocase(line, "location:")) {
        t->block_has_location = true;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->response.size() + n > t->max_body) {
        t->too_large = true;
        return 0; // makes curl abort the transfer
    }
    t->response.append(data, n);
    return n;
}

bool configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
        return false;
    }
    CURL* e = t.easy;
    const HttpLimits& limits = t.limits;

    t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
    t.headers = curl_slist_append(t.headers, "Expect:"); // never wait for 100-continue
    t.max_body = limits.max_body_bytes;

    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    if (curl_easy_setopt(e, CURLOPT_SHARE, t.pool) != CURLE_OK) {
        return false;
    }
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    auto connect_limit = limits.connect_timeout;
    auto request_limit = limits.request_timeout;
    if (t.options.limit) {
        connect_limit = std::min(connect_limit, *t.options.limit);
        request_limit = std::min(request_limit, *t.options.limit);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request_limit.count()));

    // Only the built-in roots: no CA file or directory of the system is consulted.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
#if defined(_WIN32)
    // Schannel has no SSL_CTX to share a parsed store through: it builds its chain engine
    // from the blob for each connection, and as connections are kept, a session parses it
    // about once. Given a blob it checks against these roots alone, not the Windows store
    // (CURLSSLOPT_NATIVE_CA, which would add it, stays off).
    auto roots = trusted_roots_pem();
    curl_blob blob{const_cast<unsigned char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // Schannel also asks for revocation status, which a root without a revocation list or
    // an unreachable list server cannot give: only a certificate known to be revoked fails.
    constexpr long kRevocation = CURLSSLOPT_REVOKE_BEST_EFFORT;
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, kRevocation);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, kRevocation);
#else
    // OpenSSL would parse a blob into a new store for every connection: the roots are parsed
    // once per process instead, and verify the server's TLS and an HTTPS proxy's alike.
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, verify_with_store) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trusted_root_store()) != CURLE_OK) {
        return false;
    }
#endif

    // Set explicitly (possibly empty) so curl never applies its own environment rules.
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
    if (!t.no_proxy.empty()) {
        curl_easy_setopt(e, CURLOPT_NOPROXY, t.no_proxy.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    return true;
}

std::string describe_failure(const Transfer& t, CURLcode code) {
    if (t.too_large) {
        return "answer body larger than " + std::to_string(t.max_body) + " bytes";
    }
    std::string text = trimmed(t.error);
    return text.empty() ? curl_easy_strerror(code) : text;
}

void complete(std::unique_ptr<Transfer> t, HttpExchange result) {
    auto deliver = std::move(t->deliver);
    t.reset();
    std::move(deliver)(std::move(result));
}

#if !defined(_WIN32)
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return fds;
    }
    const int own = ::dirfd(listing); // closed again below
    while (const dirent* entry = ::readdir(listing)) {
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) &&
            std::atoi(entry->d_name) != own) {
            fds.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(listing);
    std::sort(fds.begin(), fds.end());
    return fds;
}

void close_on_exec_since(const std::vector<int>& before) {
    for (int fd : open_descriptors()) {
        if (!std::binary_search(before.begin(), before.end(), fd)) {
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) {
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
}
#endif

// On Windows the multi handle waits on an event and holds no socket.
CURLM* make_multi() {
    // Before main: a standard descriptor closed at start must not become the pair's number.
    platform::prepare_standard_streams();
    curl_global_init(CURL_GLOBAL_DEFAULT);
#if defined(_WIN32)
    return curl_multi_init();
#else
    const std::vector<int> before = open_descriptors();
    CURLM* multi = curl_multi_init();
    close_on_exec_since(before); // its wake-up pair
    return multi;
#endif
}

// The process's one libcurl multi handle and the thread that serves it, shared by all clients.
// libcurl 7.88 gives a multi handle a wake-up socket pair without close-on-exec, and a process
// that another thread starts before we mark the pair (WebKit starts its own whenever it likes)
// keeps a copy. So the handle is made once, during static initialisation: before main nothing
// of ours or of the window's runs that could start a process meanwhile. Each client keeps its
// connections in a pool of its own. (libcurl's threaded resolver also makes an unmarked pair
// for each lookup of a host name; no option or callback reaches that one.)
class Engine {
public:
    // Never destroyed: the thread may be serving a client until the process ends.
    static Engine& instance() {
        static Engine* const engine = new Engine;
        return *engine;
    }

    // Nothing when no pool (or no multi handle) could be made.
    CURLSH* open_pool() {
        if (multi_ == nullptr) {
            return nullptr;
        }
        CURLSH* pool = curl_share_init();
        if (pool != nullptr &&
            curl_share_setopt(pool, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
            curl_share_cleanup(pool);
            pool = nullptr;
        }
        std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
        return pool;
    }

    void submit(std::unique_ptr<Transfer> t) {
        if (t->pool == nullptr) {
            complete(std::move(t), HttpExchange{kCannotTransfer, {}, {}});
            return;
        }
        t->proxy = proxy_for(scheme_of(t->url), process_env);
        t->no_proxy = no_proxy_list(process_env);
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    // Ends the pool's transfers still running and closes its connections, on the engine
    // thread. The transfers' waiters are released unanswered, here.
    void close_pool(CURLSH* pool) {
        if (pool == nullptr) {
            return;
        }
        Closing closing{pool, {}};
        auto abandoned = closing.abandoned.get_future();
        {
            std::lock_guard lock(mutex_);
            closing_.push_back(&closing);
        }
        curl_multi_wakeup(multi_);
        abandoned.get().clear();
    }

private:
    struct Closing {
        CURLSH* pool;
        std::promise<std::vector<std::unique_ptr<Transfer>>> abandoned;
    };

    static constexpr char kCannotTransfer[] = "could not create an HTTP transfer";

    Engine() : multi_(make_multi()) {
        // One connection per host is all a session needs; keep it between requests.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 4L);
    }

    [[noreturn]] void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            std::vector<Closing*> closings;
            {
                std::lock_guard lock(mutex_);
                fresh.swap(incoming_);
                closings.swap(closing_);
            }
            for (auto& t : fresh) {
                start(std::move(t));
            }
            for (Closing* closing : closings) {
                close(*closing);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            collect_finished();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void start(std::unique_ptr<Transfer> t) {
        if (!configure(*t) || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            complete(std::move(t), HttpExchange{kCannotTransfer, {}, {}});
            return;
        }
        CURL* easy = t->easy;
        active_.emplace(easy, std::move(t));
    }

    void close(Closing& closing) {
        std::vector<std::unique_ptr<Transfer>> abandoned;
        for (auto it = active_.begin(); it != active_.end();) {
            if (it->second->pool != closing.pool) {
                ++it;
                continue;
            }
            curl_multi_remove_handle(multi_, it->first);
            it->second->release_easy();
            abandoned.push_back(std::move(it->second));
            it = active_.erase(it);
        }
        curl_share_cleanup(closing.pool);
        closing.abandoned.set_value(std::move(abandoned));
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            auto it = active_.find(msg->easy_handle);
            if (it == active_.end()) {
                continue;
            }
            CURLcode code = msg->data.result;
            std::unique_ptr<Transfer> t = std::move(it->second);
            active_.erase(it);
            curl_multi_remove_handle(multi_, t->easy);
            HttpExchange result = result_of(*t, code);
            complete(std::move(t), std::move(result));
        }
    }

    static HttpExchange result_of(Transfer& t, CURLcode code) {
        HttpExchange result;
        result.status = t.final_status;
        if (code == CURLE_OK && !result.status) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            result.status = status;
        }
        if (code != CURLE_OK && !t.stopped_at_head) {
            result.failure = describe_failure(t, code);
        }
        result.body = std::move(t.response);
        return result;
    }

    CURLM* const multi_;
    std::once_flag started_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<Closing*> closing_;
    std::map<CURL*, std::unique_ptr<Transfer>> active_; // touched by the engine thread only
};

// Made before main (see Engine).
[[maybe_unused]] const Engine& made_at_load = Engine::instance();

} // namespace

class HttpClient::Connections {
public:
    Connections() : pool_(Engine::instance().open_pool()) {}
    ~Connections() { Engine::instance().close_pool(pool_); }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    CURLSH* pool() const { return pool_; }

private:
    CURLSH* const pool_;
};

HttpClient::HttpClient(HttpLimits limits)
    : limits_(limits), connections_(std::make_unique<Connections>()) {}

HttpClient::~HttpClient() = default;

asio::awaitable<HttpExchange> HttpClient::post(std::string url, std::string body,
                                               RequestOptions options) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(HttpExchange)>(
        [this](auto handler, std::string u, std::string b, RequestOptions o) {
            auto t =
                std::make_unique<Transfer>(std::move(u), std::move(b), std::move(o),
                                           Transfer::Deliver(on_own_executor(std::move(handler))));
            t->limits = limits_;
            t->pool = connections_->pool();
            Engine::instance().submit(std::move(t));
        },
        asio::use_awaitable, std::move(url), std::move(body), std::move(options));
}

} // namespace pl::api
