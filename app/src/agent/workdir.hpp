#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "agent/agent_error.hpp"
#include "common/expected.hpp"
#include "platform/files.hpp"

namespace pl::agent {

inline constexpr std::string_view kWorkdirPrefix = "pl-helpdock-";
inline constexpr std::string_view kAgentFileName = "meshagent64.exe";
inline constexpr std::string_view kSettingsFileName = "meshagent.msh";
inline constexpr std::chrono::seconds kStaleAge{86'400};

// Removes the work folders directly inside `base` last written more than kStaleAge ago,
// except those held (hold_workdir) by a running copy. Every failure is ignored.
void sweep_stale_workdirs(const std::filesystem::path& base);

// The folder "pl-helpdock-<suffix>" directly inside `base`, made with missing parents; an
// existing one is reused. A suffix holding a path separator is refused (invalid_argument).
Expected<std::filesystem::path, std::error_code> make_workdir(const std::filesystem::path& base,
                                                              std::string_view suffix);

// Keeps every copy's sweep off `workdir` while the result lives. Empty when the folder could
// not be held. On Windows not even we can remove the folder while we hold it.
platform::FolderHold hold_workdir(const std::filesystem::path& workdir);

// Writes the carried agent as meshagent64.exe into `workdir`, replacing any earlier file.
Expected<Ok, AgentError> write_agent(const std::filesystem::path& workdir);

// Writes `settings` (UTF-8, unchanged) as meshagent.msh into `workdir`.
Expected<Ok, AgentError> write_msh(const std::filesystem::path& workdir, std::string_view settings);

// Removes `workdir` with everything in it; links inside are removed, not followed, and a
// path that is not a folder is refused. Callers ignore the result.
std::error_code remove_workdir(const std::filesystem::path& workdir);

} // namespace pl::agent
