/*
 * Turns agent failures into one-line messages: each kind of AgentError names the file or step that
 * failed and appends the system's description of its error code, trimmed of trailing whitespace
 * and then of one final full stop.
 */
#include "agent/agent_error.hpp"

#include "agent/workdir.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"

namespace pl::agent {

std::string io_error_text(const std::error_code& error, std::string_view subject) {
    std::string text = platform::error_text(error, subject);
    // Windows' descriptions end with a full stop, and some categories' with a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string AgentError::text() const {
    struct Text {
        std::string operator()(const WriteExe& e) const {
            return "failed to write meshagent64.exe to " + platform::path_text(e.path) + ": " +
                   io_error_text(e.error, kAgentFileName);
        }
        std::string operator()(const WriteMsh& e) const {
            return "failed to write meshagent.msh to " + platform::path_text(e.path) + ": " +
                   io_error_text(e.error, kSettingsFileName);
        }
        std::string operator()(const Spawn& e) const {
            return "failed to spawn meshagent64.exe: " + io_error_text(e.error, kAgentFileName);
        }
    };
    return std::visit(Text{}, kind);
}

} // namespace pl::agent
