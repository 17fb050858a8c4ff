// The HTTP engine of a build without libcurl (the Windows cross build here: no Windows
// libcurl is packaged). Every request fails as a network failure, so a session in such a
// build goes offline after "Connecting…", as when the server cannot be reached.
#include "api/http_client.hpp"

namespace pl::api {

class HttpClient::Engine {};

HttpClient::HttpClient(HttpLimits) : engine_(std::make_unique<Engine>()) {}

HttpClient::~HttpClient() = default;

boost::asio::awaitable<HttpExchange> HttpClient::post(std::string, std::string, RequestOptions) {
    co_return HttpExchange{"no HTTPS client in this build", std::nullopt, {}};
}

} // namespace pl::api
