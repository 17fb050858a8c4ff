/*
 * Manages the agent's work folders inside a base folder: make_workdir creates one named from the
 * prefix and a suffix, write_agent and write_msh fill it, hold_workdir marks it in use, and
 * sweep_stale_workdirs removes old, unheld prefixed folders. Write failures come back as
 * AgentError carrying the file's path; removal returns its error for callers to ignore.
 */
#include "agent/workdir.hpp"

#include <string>

#include "agent/payload.hpp"
#include "platform/files.hpp"

namespace pl::agent {
namespace fs = std::filesystem;

namespace {

bool has_path_separator(std::string_view name) {
    return name.find_first_of("/\\") != std::string_view::npos;
}

bool is_stale_workdir(const fs::directory_entry& entry, fs::file_time_type cutoff) {
    bool is_unicode = false;
    std::string name = platform::path_text(entry.path().filename(), &is_unicode);
    // Names that cannot be read as Unicode, or that lack the prefix, are never swept.
    if (!is_unicode || !name.starts_with(kWorkdirPrefix)) {
        return false;
    }
    std::error_code ec;
    fs::file_time_type written = entry.last_write_time(ec);
    // A folder whose write time cannot be read counts as fresh and is kept.
    return !ec && written < cutoff;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

void sweep_stale_workdirs(const fs::path& base) {
    // With kStaleAge at 86,400 s, a folder last written 25 hours ago is before the cutoff and is
    // removed; one written 23 hours ago stays.
    const fs::file_time_type cutoff = fs::file_time_type::clock::now() - kStaleAge;
    std::error_code ec;
    // An error opening the base or advancing ends the loop quietly, so a missing base sweeps
    // nothing.
    for (fs::directory_iterator it(base, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        // Files are not skipped here: the removal refuses them. A held folder belongs to a
        // session still running, however old it looks: a session longer than a day, or a
        // clock put right since.
        if (is_stale_workdir(*it, cutoff) && !platform::folder_is_held(it->path())) {
            (void)remove_workdir(it->path());
        }
    }
}

Expected<fs::path, std::error_code> make_workdir(const fs::path& base, std::string_view suffix) {
    // Refusing '/' and '\' keeps the folder directly inside base; a suffix like "../x" would
    // otherwise leave it.
    if (has_path_separator(suffix)) {
        return fail(std::make_error_code(std::errc::invalid_argument));
    }
    fs::path workdir =
        base / platform::path_from_utf8(std::string(kWorkdirPrefix) + std::string(suffix));
    if (std::error_code ec = platform::make_owned_folder(workdir)) {
        return fail(ec);
    }
    return workdir;
}

platform::FolderHold hold_workdir(const fs::path& workdir) {
    return platform::hold_folder(workdir);
}

Expected<Ok, AgentError> write_agent(const fs::path& workdir) {
    fs::path file = workdir / platform::path_from_utf8(kAgentFileName);
    std::error_code ec =
        platform::write_whole_file(file, embedded::AGENT_PAYLOAD(), platform::FileKind::Program);
    if (ec) {
        return fail(AgentError{AgentError::WriteExe{std::move(file), ec}});
    }
    return Ok{};
}

Expected<Ok, AgentError> write_msh(const fs::path& workdir, std::string_view settings) {
    fs::path file = workdir / platform::path_from_utf8(kSettingsFileName);
    std::error_code ec =
        platform::write_whole_file(file, bytes_of(settings), platform::FileKind::Data);
    if (ec) {
        return fail(AgentError{AgentError::WriteMsh{std::move(file), ec}});
    }
    return Ok{};
}

std::error_code remove_workdir(const fs::path& workdir) {
    return platform::remove_folder_tree(workdir);
}

} // namespace pl::agent
