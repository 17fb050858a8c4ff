#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_error.hpp"
#include "api/http_client.hpp"
#include "api/records.hpp"
#include "common/expected.hpp"
#include "common/session_mode.hpp"

namespace pl::api {

// The signed-in user's account name and the computer's host name, nothing where unreadable.
struct Identity {
    std::optional<std::string> account_name;
    std::optional<std::string> host_name;
};
using IdentitySource = std::function<Identity()>;

// The only client of the support server's attended-session interface. One per session; the
// caller awaits each request before making the next.
class ApiClient {
public:
    // Where the client goes and what it reads; the product uses the defaults.
    struct Options {
        std::string base_url;
        HttpLimits limits;
        IdentitySource identity;
        // A heartbeat holds back Cancel while it runs: beyond this, connecting included, it
        // counts as a network failure.
        std::chrono::milliseconds heartbeat_limit{10'000};
        // The end request's own bound, connecting included: the session's end, and a closing
        // window, must not wait for a server that does not answer.
        std::chrono::milliseconds end_limit{3'000};
    };
    static Options default_options();

    ApiClient();
    explicit ApiClient(Options options);

    boost::asio::awaitable<Expected<StartResponse, ApiError>> start(SessionMode mode);
    boost::asio::awaitable<Expected<HeartbeatResponse, ApiError>> heartbeat(std::string session_id,
                                                                            std::string token);
    boost::asio::awaitable<Expected<Ok, ApiError>> end(std::string session_id, std::string token);

private:
    Options options_;
    HttpClient http_;
};

// The StartRequest for `mode`, names that cannot be read replaced by their fallback texts.
StartRequest make_start_request(const SessionMode& mode, const Identity& identity);

} // namespace pl::api
