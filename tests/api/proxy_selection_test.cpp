/*
 * Checks proxy selection against lookups built from maps, so the process environment is neither
 * read nor changed. Each scheme reads only its own variable, lower case before upper, then
 * ALL_PROXY in the same order, and an empty string means no proxy; an empty lower-case value falls
 * through to the upper-case one.
 */
#include <map>

#include <gtest/gtest.h>

#include "api/http_client.hpp"

namespace pl::api {
namespace {

// The map moves into the lambda, so the lookup owns it and outlives the argument; an absent name
// gives nullopt, which is distinct from a name set to "".
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(ProxySelection, EachSchemeReadsItsOwnVariablesThenAllProxy) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* scheme;
        const char* proxy;
    };
    const Case cases[] = {
        {{}, "https", ""},
        {{{"HTTPS_PROXY", "http://up:1"}}, "https", "http://up:1"},
        {{{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
         "https",
         "http://low:1"},
        {{{"HTTP_PROXY", "http://h:1"}}, "https", ""},
        {{{"HTTP_PROXY", "http://h:1"}}, "http", "http://h:1"},
        {{{"http_proxy", "http://l:1"}, {"HTTP_PROXY", "http://h:1"}}, "http", "http://l:1"},
        {{{"HTTPS_PROXY", "http://s:1"}}, "http", ""},
        {{{"ALL_PROXY", "socks5://a:1"}}, "https", "socks5://a:1"},
        {{{"ALL_PROXY", "socks5://a:1"}}, "http", "socks5://a:1"},
        {{{"all_proxy", "socks5://l:1"}, {"ALL_PROXY", "socks5://a:1"}}, "https", "socks5://l:1"},
        {{{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "socks5://a:1"}}, "https", "http://s:1"},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:1"}}, "https", "http://up:1"},
    };
    for (const Case& c : cases) {
        // Tags each failure with the environment and scheme, since every case shares one EXPECT.
        SCOPED_TRACE(testing::PrintToString(c.env) + " " + c.scheme);
        EXPECT_EQ(proxy_for(c.scheme, env_of(c.env)), c.proxy);
    }
}

TEST(ProxySelection, NoProxyListPrefersLowerCase) {
    EXPECT_EQ(no_proxy_list(env_of({})), "");
    EXPECT_EQ(no_proxy_list(env_of({{"NO_PROXY", "a.example"}})), "a.example");
    EXPECT_EQ(no_proxy_list(env_of({{"no_proxy", "b"}, {"NO_PROXY", "a"}})), "b");
}

} // namespace
} // namespace pl::api
