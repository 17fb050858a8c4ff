// Plays the support server on 127.0.0.1 for manual runs and end-to-end tests.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <string>
#include <string_view>

#include "https_server.hpp"

namespace {

using pl::test::Answer;
using pl::test::Request;

struct Options {
    std::uint16_t port = 8443;
    std::string cert = PL_TEST_PKI_DIR "/server.pem";
    std::string key = PL_TEST_PKI_DIR "/server.key";
    bool timing = false; // each log line also gives the monotonic time and the TLS handshakes
};

// Returns false for an unknown argument or a bad port, and main then prints usage and exits. A
// flag is matched by prefix, so "--port" without "=" is unknown.
bool parse_option(std::string_view arg, Options& options) {
    auto value_of = [&](std::string_view flag) -> std::optional<std::string> {
        if (!arg.starts_with(flag)) {
            return std::nullopt;
        }
        return std::string(arg.substr(flag.size()));
    };
    if (auto port = value_of("--port=")) {
        const char* end = port->data() + port->size();
        // Parsing straight into the 16-bit port rejects overflow: for "--port=70000", from_chars
        // reports result_out_of_range. "--port=80x" fails because ptr stops before end, and 0 is
        // refused after a successful parse.
        auto [ptr, ec] = std::from_chars(port->data(), end, options.port);
        return ec == std::errc{} && ptr == end && options.port != 0;
    }
    if (arg == "--timing") {
        options.timing = true;
        return true;
    }
    if (auto cert = value_of("--cert=")) {
        options.cert = *cert;
        return true;
    }
    if (auto key = value_of("--key=")) {
        options.key = *key;
        return true;
    }
    return false;
}

std::string_view skip_space(std::string_view text) {
    // With nothing but spaces, find_first_not_of gives npos, and min turns that into an empty view
    // rather than an out-of-range substr.
    return text.substr(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
}

// The value of "key": "..." in a flat JSON object; ids and tokens never need escapes.
std::optional<std::string> json_string(std::string_view json, std::string_view key) {
    std::string quoted;
    quoted.append("\"").append(key).append("\"");
    auto at = json.find(quoted);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = skip_space(json.substr(at + quoted.size()));
    if (!rest.starts_with(':')) {
        return std::nullopt;
    }
    rest = skip_space(rest.substr(1));
    // The search starts at 1, past the opening quote. For rest = "ab12"}, close is 5 and the value
    // is substr(1, 4), which is ab12.
    auto close = rest.find('"', 1);
    if (!rest.starts_with('"') || close == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(rest.substr(1, close - 1));
}

// Returns the current time plus 3600 seconds as UTC in the form 2024-01-31T12:00:00Z, used as
// expiresAt.
std::string utc_in_one_hour() {
    std::time_t later = std::time(nullptr) + 3600;
    std::tm utc{};
    gmtime_r(&later, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Answer json_answer(int status, std::string body) {
    return {.status = status,
            .body = std::move(body),
            .headers = {{"Content-Type", "application/json"}}};
}

// Tracks started sessions by id; every lookup and change happens under mutex_.
class Sessions {
public:
    Answer answer(const Request& request) {
        std::lock_guard lock(mutex_);
        // The query string is dropped, so "/api/agent/attended/end?x=1" is routed as ".../end".
        auto path = request.target.substr(0, request.target.find('?'));
        if (path != "/api/agent/attended/start" && path != "/api/agent/attended/heartbeat" &&
            path != "/api/agent/attended/end") {
            // Unknown paths get 404 before the method is checked; known paths with another method
            // get 405 with an Allow header.
            return {.status = 404};
        }
        if (request.method != "POST") {
            return {.status = 405, .headers = {{"Allow", "POST"}}};
        }
        if (path.ends_with("/start")) {
            return start();
        }
        auto session = find(request.body);
        // End gives 204 whether or not the id and token matched, and removes the session only on a
        // match.
        if (path.ends_with("/end")) {
            if (session != sessions_.end()) {
                sessions_.erase(session);
            }
            return {.status = 204};
        }
        if (session == sessions_.end()) {
            return {.status = 401};
        }
        // The counter is per session: heartbeats 1 and 2 answer "waiting", and heartbeat 3 onward
        // answers "active".
        bool waiting = ++session->second.heartbeats <= 2;
        return json_answer(200, std::string(R"({"status":")") + (waiting ? "waiting" : "active") +
                                    R"(","cancelled":false})");
    }

private:
    struct Session {
        std::string token;
        int heartbeats = 0;
    };
    using Map = std::map<std::string, Session>;

    // Gives a 16-digit hex id and a 32-digit hex token. The code has seven characters with a dash
    // at index 3, such as 482-913.
    Answer start() {
        std::string id = hex(16);
        std::string token = hex(32);
        // An id drawn twice would replace the earlier session and its token.
        sessions_[id] = {token, 0};
        std::uniform_int_distribution<int> digit(0, 9);
        std::string code;
        for (int i = 0; i < 7; ++i) {
            code += i == 3 ? '-' : static_cast<char>('0' + digit(random_));
        }
        return json_answer(200, R"({"sessionId":")" + id + R"(","code":")" + code +
                                    R"(","heartbeatToken":")" + token +
                                    R"(","meshAgentBootstrap":"MeshName=dev\n","expiresAt":")" +
                                    utc_in_one_hour() + R"("})");
    }

    // The session named in the body, if the body also carries its token.
    Map::iterator find(const std::string& body) {
        auto id = json_string(body, "sessionId");
        // Takes the token from "token" or, failing that, from "heartbeatToken"; a missing id,
        // token or mismatch gives end().
        auto token = json_string(body, "token");
        if (!token) {
            token = json_string(body, "heartbeatToken");
        }
        auto session = id ? sessions_.find(*id) : sessions_.end();
        if (session == sessions_.end() || !token || *token != session->second.token) {
            return sessions_.end();
        }
        return session;
    }

    std::string hex(int digits) {
        std::uniform_int_distribution<int> nibble(0, 15);
        std::string text;
        for (int i = 0; i < digits; ++i) {
            text += "0123456789abcdef"[nibble(random_)];
        }
        return text;
    }

    std::mutex mutex_;
    Map sessions_;
    // Seeded once per run, so ids, tokens and codes differ from one run to the next.
    std::mt19937_64 random_{std::random_device{}()};
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (!parse_option(argv[i], options)) {
            std::cerr << "usage: pl-devserver [--port=N] [--cert=PEM] [--key=PEM] [--timing]\n";
            return 2;
        }
    }
    // Blocked before the server thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Threads inherit the mask when created, so blocking before the server exists keeps SIGINT and
    // SIGTERM from ending the process and leaves them to sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Sessions sessions;
    std::unique_ptr<pl::test::HttpsServer> server;
    try {
        server = std::make_unique<pl::test::HttpsServer>(
            pl::test::TlsFiles{options.cert, options.key}, options.port);
    } catch (const std::exception& error) {
        std::cerr << "pl-devserver: cannot serve on port " << options.port << ": " << error.what()
                  << '\n';
        return 1;
    }
    // The handler captures sessions, options and server by reference; all three live until main
    // returns.
    server->set_handler([&](const Request& request) -> std::optional<Answer> {
        Answer answer = sessions.answer(request);
        std::cout << request.method << ' ' << request.target << " -> " << answer.status;
        if (options.timing) {
            // The steady clock is CLOCK_MONOTONIC, so other processes can compare with it.
            auto now = std::chrono::steady_clock::now().time_since_epoch();
            std::cout << " at " << std::fixed << std::setprecision(3)
                      << std::chrono::duration<double, std::milli>(now).count()
                      << " ms, TLS handshakes " << server->tls_handshakes();
        }
        // endl flushes, so a reader on a pipe gets each request line at once.
        std::cout << std::endl;
        return answer;
    });
    std::cout << "pl-devserver listening on " << server->base_url() << std::endl;

    int received = 0;
    // Blocks until SIGINT or SIGTERM. Returning then destroys server before sessions, since it was
    // declared later.
    sigwait(&stop_signals, &received);
    return 0;
}
