/*
 * Speaks to the support server's attended-session endpoints: start builds a request from the
 * session mode and the machine's identity, and heartbeat and end carry a session id and token.
 * Each posts JSON through HttpClient and sorts the answer into a decoded record or an ApiError
 * kind (network, status, unauthorized, decode).
 */
#include "api/api_client.hpp"

#include "build_config.hpp"
#include "common/utf8.hpp"
#include "platform/identity.hpp"

namespace pl::api {
namespace asio = boost::asio;

namespace {

constexpr char kStartPath[] = "/api/agent/attended/start";
constexpr char kHeartbeatPath[] = "/api/agent/attended/heartbeat";
constexpr char kEndPath[] = "/api/agent/attended/end";

Identity platform_identity() {
    return {platform::account_name(), platform::dns_host_name()};
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Uses the HTTP client's own failure text when there is one; the fixed text covers an exchange
// with no status and no failure.
ApiError network_error(const HttpExchange& exchange) {
    return {ApiError::Network{exchange.failure.value_or("no answer from the server")}};
}

ApiError status_error(long status, const std::string& body) {
    return {ApiError::Status{status, utf8::lossy(body)}};
}

// A success's body, as text, decoded into its record.
template <typename Record>
Expected<Record, ApiError>
decode_success(const HttpExchange& exchange,
               Expected<Record, DecodeError> (*decode)(std::string_view)) {
    // Callers must already have checked that a status exists; it is dereferenced without a test.
    if (!is_success(*exchange.status)) {
        return fail(status_error(*exchange.status, exchange.body));
    }
    // Bytes that are not valid UTF-8 reach the JSON reader as replacement characters rather than
    // failing here.
    auto decoded = decode(utf8::lossy(exchange.body));
    if (!decoded) {
        return fail(ApiError{ApiError::Decode{std::move(decoded).error().message}});
    }
    return std::move(decoded).value();
}

} // namespace

std::string ApiError::text() const {
    struct Text {
        std::string operator()(const Network& e) const { return "network error: " + e.detail; }
        std::string operator()(const Status& e) const {
            return "server returned " + std::to_string(e.code) + ": " + e.body;
        }
        std::string operator()(const Unauthorized&) const { return "auth rejected (401)"; }
        std::string operator()(const Decode& e) const { return "decode error: " + e.message; }
    };
    return std::visit(Text{}, kind);
}

StartRequest make_start_request(const SessionMode& mode, const Identity& identity) {
    // Unreadable names fall back to fixed texts, so the request always carries a user and a host.
    std::string user = identity.account_name.value_or("unknown");
    std::string host = identity.host_name.value_or("unknown-host");
    // Only a Permanent mode sends its install id, as a tray launch; every other mode is a walk-in.
    if (const auto* permanent = std::get_if<Permanent>(&mode)) {
        return {StartRequest::TrayLaunched{permanent->install_id, user, host}};
    }
    return {StartRequest::Walkin{user, host}};
}

ApiClient::Options ApiClient::default_options() {
    Options options;
    options.base_url = build::kApiBaseUrl;
    options.identity = platform_identity;
    return options;
}

ApiClient::ApiClient() : ApiClient(default_options()) {}

ApiClient::ApiClient(Options options) : options_(std::move(options)), http_(options_.limits) {
    if (!options_.identity) {
        options_.identity = platform_identity;
    }
}

// Every answer body is read, whatever the status.
asio::awaitable<Expected<StartResponse, ApiError>> ApiClient::start(SessionMode mode) {
    StartRequest request = make_start_request(mode, options_.identity());
    HttpExchange exchange = co_await http_.post(options_.base_url + kStartPath, to_json(request));
    // Start sets no head_is_enough, so any transport failure, even one after a status arrived, is
    // a network error.
    if (exchange.failure || !exchange.status) {
        co_return fail(network_error(exchange));
    }
    co_return decode_success(exchange, &decode_start_response);
}

// A 401 is final as soon as its head has arrived; its body is never looked at.
asio::awaitable<Expected<HeartbeatResponse, ApiError>> ApiClient::heartbeat(std::string session_id,
                                                                            std::string token) {
    HeartbeatRequest request{std::move(session_id), std::move(token)};
    RequestOptions bounded_beat;
    bounded_beat.limit = options_.heartbeat_limit;
    bounded_beat.head_is_enough = [](long status) {
        return status == 401;
    };
    HttpExchange exchange =
        co_await http_.post(options_.base_url + kHeartbeatPath, to_json(request), bounded_beat);
    if (!exchange.status) {
        co_return fail(network_error(exchange));
    }
    // Checked before the failure: the transfer ends on purpose once a 401 head arrives, so a 401
    // is Unauthorized whatever happened to the body.
    if (*exchange.status == 401) {
        co_return fail(ApiError{ApiError::Unauthorized{}});
    }
    if (exchange.failure) {
        co_return fail(network_error(exchange));
    }
    co_return decode_success(exchange, &decode_heartbeat_response);
}

// A successful end needs nothing of the body.
asio::awaitable<Expected<Ok, ApiError>> ApiClient::end(std::string session_id, std::string token) {
    HeartbeatRequest request{std::move(session_id), std::move(token)};
    RequestOptions bounded_success;
    bounded_success.limit = options_.end_limit;
    // Any 2xx ends the transfer at its head, so a success never waits for a body within end_limit.
    bounded_success.head_is_enough = &is_success;
    HttpExchange exchange =
        co_await http_.post(options_.base_url + kEndPath, to_json(request), bounded_success);
    if (!exchange.status) {
        co_return fail(network_error(exchange));
    }
    if (is_success(*exchange.status)) {
        co_return Ok{};
    }
    // A non-success answer whose body failed to arrive is a network error; otherwise its status
    // and body are reported.
    if (exchange.failure) {
        co_return fail(network_error(exchange));
    }
    co_return fail(status_error(*exchange.status, exchange.body));
}

} // namespace pl::api
