#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace pl::api {

// Our own limits: without them a server that never answers would hold the session for ever.
struct HttpLimits {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds request_timeout{30'000};
    std::size_t max_body_bytes = 1 << 20;
};

// What one POST produced.
struct HttpExchange {
    std::optional<std::string> failure; // the client's own description when the transfer failed
    std::optional<long> status;         // status of the final answer, once its head had arrived
    std::string body;                   // what arrived of the final answer's body
};

// What one request may do differently from the client's defaults.
struct RequestOptions {
    // Bounds connecting and the whole request alike, where shorter than the client's limits.
    std::optional<std::chrono::milliseconds> limit;
    // Statuses whose answer is complete once its head has arrived: the body is not read.
    std::function<bool(long status)> head_is_enough;
};

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy for an address of `scheme` ("https" or "http"), or empty for none. Lower-case
// names win over upper-case ones; ALL_PROXY is the fallback for both schemes.
std::string proxy_for(std::string_view scheme, const EnvLookup& env);
std::string no_proxy_list(const EnvLookup& env);

// Requests run on the process's one libcurl engine and complete on the awaiting coroutine's
// executor. Each client keeps its connections between requests; they close when it goes, and
// requests still running then are abandoned, their waiters released unanswered.
class HttpClient {
public:
    explicit HttpClient(HttpLimits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    boost::asio::awaitable<HttpExchange> post(std::string url, std::string body,
                                              RequestOptions options = {});

private:
    class Connections;
    HttpLimits limits_;
    std::unique_ptr<Connections> connections_;
};

} // namespace pl::api
