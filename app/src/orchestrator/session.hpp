#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/footprint.hpp"
#include "api/api_client.hpp"
#include "orchestrator/orchestrator.hpp"

namespace pl {

// The session's durations, all derived from one scale so tests can run the real schedule
// faster: 5 s between heartbeats, 3 s for the agent to exit, 2 s before the task ends.
struct SessionTiming {
    double scale = 1.0;

    std::chrono::steady_clock::duration heartbeat_period() const;
    std::chrono::steady_clock::duration agent_stop_wait() const;
    std::chrono::steady_clock::duration linger() const;
};

using DiagnosticSink = std::function<void(std::string_view line)>;

// Everything a session takes from outside its Orchestrator value. The product uses the
// defaults; tests point it at their own server, folder and sink.
struct SessionEnvironment {
    api::ApiClient::Options api = api::ApiClient::default_options();
    // The base of the work folders; empty means the user's temporary folder.
    std::filesystem::path temp_base;
    SessionTiming timing;
    DiagnosticSink diagnostics; // empty: standard error
    // Where the session keeps its agent and work folder, so the exit paths can reach them too;
    // empty: a footprint of the session's own.
    std::shared_ptr<agent::Footprint> footprint;
    // Called once nothing of the session is left to undo: after the end sequence has stopped
    // the agent and removed the folder, or once a session that failed to start has its command.
    std::function<void()> on_cleaned_up;
};

// One attended support session, from "Connecting…" to "Session ended". Spawn it on a strand:
// its select over the command queue and the heartbeat timer needs one. Never fails.
boost::asio::awaitable<void> run_session(Orchestrator orchestrator);
boost::asio::awaitable<void> run_session(Orchestrator orchestrator, SessionEnvironment environment);

StateUpdate offline_update();

// Waits for one command or the close of the command queue, and drops it.
boost::asio::awaitable<void> wait_for_command(Orchestrator& orchestrator);

// Which of two ready waits a pass of the heartbeat loop takes: with both ready, a fair coin.
enum class Ready { None, Command, Tick };
template <typename Coin>
Ready pick_ready(bool command_ready, bool tick_ready, Coin&& coin) {
    if (command_ready && tick_ready) {
        return coin() ? Ready::Command : Ready::Tick;
    }
    return command_ready ? Ready::Command : tick_ready ? Ready::Tick : Ready::None;
}

} // namespace pl
