// What the local and the remote fixtures have in common: requests, answers, the addresses
// and the redirect chain, all made from what each fixture gives.
#include <algorithm>
#include <cctype>

#include "connect_proxy.hpp"
#include "header_lookup.hpp"
#include "https_server.hpp"

namespace pl::test {

// Equal only when lengths match and each byte pair matches after std::tolower; the unsigned char
// cast keeps bytes above 127 from reaching tolower as negative values.
bool equal_nocase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The pointer points into headers and holds only while that vector is unchanged; with repeated
// names the first one wins.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& header) { return equal_nocase(header.first, name); });
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::string> Request::header(std::string_view name) const {
    const std::string* value = find_header(headers, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Sets only the status and a Location header; the body stays empty.
Answer Answer::redirect(int status, std::string location) {
    Answer answer;
    answer.status = status;
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

std::string HttpsServer::base_url() const {
    return "https://" + authority();
}

std::string HttpsServer::authority() const {
    return std::string(kLoopbackHost) + ":" + std::to_string(port());
}

std::string ConnectProxy::url() const {
    return "http://" + std::string(kLoopbackHost) + ":" + std::to_string(port());
}

// Example: hops 2 queues redirects to /hop/1 and /hop/2, then last; hops 0 or less queues only
// last. Each goes through push, so the chain follows whatever is already queued.
void HttpsServer::push_redirect_chain(int hops, Answer last, int status) {
    for (int hop = 1; hop <= hops; ++hop) {
        push(Answer::redirect(status, "/hop/" + std::to_string(hop)));
    }
    push(std::move(last));
}

} // namespace pl::test
