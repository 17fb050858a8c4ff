/*
 * Picks a proxy URL from environment lookups: the variable for the request's scheme first, then
 * all_proxy as a fallback. Each pair checks the lower-case name before the upper-case one, and an
 * empty value counts as unset.
 */
#include "api/http_client.hpp"

namespace pl::api {
namespace {

std::optional<std::string> first_set(const EnvLookup& env, const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        if (auto value = env(name); value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

// A scheme other than http or https, such as "ftp", goes straight to all_proxy. The result is an
// empty string when no variable is set.
std::string proxy_for(std::string_view scheme, const EnvLookup& env) {
    std::optional<std::string> proxy;
    if (scheme == "https") {
        proxy = first_set(env, "https_proxy", "HTTPS_PROXY");
    } else if (scheme == "http") {
        proxy = first_set(env, "http_proxy", "HTTP_PROXY");
    }
    if (!proxy) {
        proxy = first_set(env, "all_proxy", "ALL_PROXY");
    }
    return proxy.value_or("");
}

std::string no_proxy_list(const EnvLookup& env) {
    return first_set(env, "no_proxy", "NO_PROXY").value_or("");
}

} // namespace pl::api
