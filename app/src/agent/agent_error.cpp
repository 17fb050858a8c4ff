#include "agent/agent_error.hpp"

#include "platform/files.hpp"

namespace pl::agent {

std::string io_error_text(const std::error_code& error) {
    std::string text = error.message();
    // Windows descriptions end with a full stop and a line break.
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
                   io_error_text(e.error);
        }
        std::string operator()(const WriteMsh& e) const {
            return "failed to write meshagent.msh to " + platform::path_text(e.path) + ": " +
                   io_error_text(e.error);
        }
        std::string operator()(const Spawn& e) const {
            return "failed to spawn meshagent64.exe: " + io_error_text(e.error);
        }
    };
    return std::visit(Text{}, kind);
}

} // namespace pl::agent
