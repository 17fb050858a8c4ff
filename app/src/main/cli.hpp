#pragma once

#include <span>
#include <string>
#include <variant>

#include "common/expected.hpp"
#include "common/session_mode.hpp"

namespace pl {

// One command-line argument as the system gave it: its text with anything that was not
// Unicode replaced by U+FFFD, and whether it was valid Unicode to begin with. An argument
// that was not matches no option.
struct Argument {
    std::string text;
    bool is_unicode = true;
};

struct MissingInstallId {
    bool operator==(const MissingInstallId&) const = default;
};
struct UnexpectedInstallId {
    bool operator==(const UnexpectedInstallId&) const = default;
};
struct EmptyInstallId {
    bool operator==(const EmptyInstallId&) const = default;
};
struct UnknownMode {
    std::string mode;
    bool operator==(const UnknownMode&) const = default;
};
struct UnknownFlag {
    std::string argument;
    bool operator==(const UnknownFlag&) const = default;
};

using CliError =
    std::variant<MissingInstallId, UnexpectedInstallId, EmptyInstallId, UnknownMode, UnknownFlag>;

struct CommandLine {
    SessionMode mode;
    bool self_test = false;
    bool operator==(const CommandLine&) const = default;
};

// `args` are the process's arguments, the program's own path first.
Expected<CommandLine, CliError> parse_args(std::span<const Argument> args);

std::string cli_error_text(const CliError& error);

} // namespace pl
