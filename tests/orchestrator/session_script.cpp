/*
 * Builds the canned server answers and the expected request paths that scripted sessions use, and
 * gives gtest readable printers for window states and UI commands. start_answer and reply build
 * their JSON bodies by joining strings, so values go in as given, with only the bootstrap's line
 * breaks escaped.
 */
#include "session_script.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>

namespace pl {

void PrintTo(const StateUpdate& state, std::ostream* os) {
    // Indexed by the integer value of state.dot, so this array must follow the order of Dot's
    // enumerators.
    static const char* const dots[] = {"amber", "green", "red", "grey"};
    *os << "{" << dots[static_cast<int>(state.dot)] << ", \"" << state.status_text << "\", "
        << (state.code ? "\"" + *state.code + "\"" : std::string("no code"))
        << (state.cancel_visible ? ", cancel}" : ", no cancel}");
}

void PrintTo(UiCommand command, std::ostream* os) {
    *os << (command == UiCommand::Cancel ? "Cancel" : "WindowClosed");
}

} // namespace pl

namespace pl::test {

Answer start_answer(std::optional<std::string> bootstrap) {
    std::string body = R"({"sessionId":"s-1","code":"123-456","heartbeatToken":"tok",)";
    if (bootstrap) {
        std::string escaped;
        for (char c : *bootstrap) {
            // Only line breaks are escaped, which covers kBootstrap: it holds one line break and
            // no quote or backslash.
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        body += R"("meshAgentBootstrap":")" + escaped + R"(",)";
    }
    body += R"("expiresAt":"2026-12-15T19:00:00Z"})";
    return {200, body};
}

// For example, reply("active", true) gives {"status":"active","cancelled":true} with status 200.
Answer reply(const std::string& status, bool cancelled) {
    return {200,
            R"({"status":")" + status + R"(","cancelled":)" + (cancelled ? "true" : "false") + "}"};
}

Answer network_failure() {
    // The 200 is never sent, because the connection is dropped before any answer.
    return {200, "", {}, {}, Answer::Behaviour::DropBeforeAnswer};
}

Answer status_answer(int status, std::string body) {
    return {status, std::move(body)};
}

std::vector<std::string> beats_then_end(int heartbeats) {
    std::vector<std::string> paths{kStartPath};
    paths.insert(paths.end(), static_cast<std::size_t>(heartbeats), kHeartbeatPath);
    paths.push_back(kEndPath);
    return paths;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace pl::test
