#pragma once

// What a scripted session is answered and expected to show, on every platform: the server's
// paths and answers, and the window's states byte for byte.
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "folder_listing.hpp"
#include "https_server.hpp"
#include "orchestrator/messages.hpp"

namespace pl {
void PrintTo(const StateUpdate& state, std::ostream* os);
void PrintTo(UiCommand command, std::ostream* os);
} // namespace pl

namespace pl::test {

using Clock = std::chrono::steady_clock;

inline const std::string kStartPath = "/api/agent/attended/start";
inline const std::string kHeartbeatPath = "/api/agent/attended/heartbeat";
inline const std::string kEndPath = "/api/agent/attended/end";

// Every window state, byte for byte.
inline const StateUpdate kConnecting{Dot::Amber, "Connecting\xE2\x80\xA6", std::nullopt, true};
inline const StateUpdate kWaiting{Dot::Amber, "Waiting for technician\xE2\x80\xA6", "123-456",
                                  true};
inline const StateUpdate kConnected{
    Dot::Green, "Connected \xE2\x80\x94 your technician can see your screen", "123-456", true};
inline const StateUpdate kOffline{
    Dot::Red, "Couldn't reach Pelloran servers. Please call us on 0800-XXX-XXXX.", std::nullopt,
    true};
inline const StateUpdate kEnded{Dot::Grey, "Session ended", std::nullopt, false};

// The server's settings for the agent, a line break and a non-ASCII letter included.
inline const std::string kBootstrap = "MeshName=Pelloran caf\xC3\xA9\nMeshID=0x1";
// The session's diagnostics for its two heartbeat endings.
inline const std::string kGivingUp = "heartbeat network errors x3 \xE2\x80\x94 giving up";
inline const std::string kFatal401 = "heartbeat 401 \xE2\x80\x94 fatal";
inline const std::string kWorkdirName = "pl-helpdock-s-1";

Answer start_answer(std::optional<std::string> bootstrap = kBootstrap);
Answer reply(const std::string& status, bool cancelled = false);
Answer network_failure(); // the connection closes before any answer
Answer status_answer(int status, std::string body);

// The start request, `heartbeats` heartbeats, the end request.
std::vector<std::string> beats_then_end(int heartbeats);
std::optional<std::string> read_file(const std::filesystem::path& file);

} // namespace pl::test
