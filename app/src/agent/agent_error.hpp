#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace pl::agent {

// A failure of the agent helpers.
struct AgentError {
    struct WriteExe {
        std::filesystem::path path; // of meshagent64.exe
        std::error_code error;
        bool operator==(const WriteExe&) const = default;
    };
    struct WriteMsh {
        std::filesystem::path path; // of meshagent.msh
        std::error_code error;
        bool operator==(const WriteMsh&) const = default;
    };
    struct Spawn {
        std::error_code error;
        bool operator==(const Spawn&) const = default;
    };

    std::variant<WriteExe, WriteMsh, Spawn> kind;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(kind);
    }
    std::string text() const;
    bool operator==(const AgentError&) const = default;
};

// The operating system's description of an I/O error as one line, without a final full stop.
// Where the system's wording has a place for what failed, `subject` fills it.
std::string io_error_text(const std::error_code& error, std::string_view subject = "the file");

} // namespace pl::agent
