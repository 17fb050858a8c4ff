#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_error.hpp"
#include "common/expected.hpp"
#include "platform/process.hpp"

namespace pl::agent {

inline constexpr std::chrono::seconds kStopWait{3};

// The running agent. Dropping it does not end the agent: stop_agent does, and so does the end
// of our process (the platform ties the agent to it).
using AgentChild = platform::ChildProcess;

// Starts `workdir`/meshagent64.exe with the one argument "run" in `workdir`, its output
// discarded. Does not wait for it.
Expected<AgentChild, AgentError> spawn_agent(const std::filesystem::path& workdir);

// Kills the agent and waits at most `limit` for it to end; every failure is ignored.
// Returns at once for an agent that has already ended.
boost::asio::awaitable<void> stop_agent(AgentChild child,
                                        std::chrono::steady_clock::duration limit = kStopWait);

// Waits for `child` to end, at most `limit`; true if it ended in time. The wait that
// stop_agent makes after the kill. Any executor will do: the wait runs on a strand of it.
boost::asio::awaitable<bool> wait_for_exit(platform::ChildProcess& child,
                                           std::chrono::steady_clock::duration limit);

} // namespace pl::agent
