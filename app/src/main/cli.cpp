/*
 * Turns the process arguments into a CommandLine or a CliError, and a CliError into one line of
 * text. parse_args only collects options, with later ones overwriting earlier ones. validate then
 * decides how the mode and the install id combine, and cli_error_text gives each error kind its
 * message.
 */
#include "main/cli.hpp"

#include <optional>
#include <string_view>

namespace pl {
namespace {

constexpr std::string_view kModePrefix = "--mode=";
constexpr std::string_view kInstallIdPrefix = "--install-id=";
constexpr std::string_view kSelfTest = "--self-test";

Expected<CommandLine, CliError>
validate(const std::string& mode, const std::optional<std::string>& install_id, bool self_test) {
    // The install id is judged before the mode. An empty one fails as EmptyInstallId whatever the
    // mode. With any mode but permanent, even an unknown one such as --mode=foo, it fails as
    // UnexpectedInstallId.
    if (install_id) {
        if (install_id->empty()) {
            return fail(CliError{EmptyInstallId{}});
        }
        if (mode == "permanent") {
            return CommandLine{Permanent{*install_id}, self_test};
        }
        return fail(CliError{UnexpectedInstallId{}});
    }
    if (mode == "walkin") {
        return CommandLine{Walkin{}, self_test};
    }
    if (mode == "permanent") {
        return fail(CliError{MissingInstallId{}});
    }
    return fail(CliError{UnknownMode{mode}});
}

} // namespace

Expected<CommandLine, CliError> parse_args(std::span<const Argument> args) {
    std::string mode = "walkin";
    std::optional<std::string> install_id;
    bool self_test = false;

    // Starts at 1 to skip the program's path; a repeated option keeps its last value.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const Argument& arg = args[i];
        std::string_view text = arg.text;
        // An argument that was not valid Unicode falls to the final branch, even when its repaired
        // text spells an option.
        if (arg.is_unicode && text.starts_with(kModePrefix)) {
            mode = text.substr(kModePrefix.size());
        } else if (arg.is_unicode && text.starts_with(kInstallIdPrefix)) {
            install_id = std::string(text.substr(kInstallIdPrefix.size()));
        } else if (arg.is_unicode && text == kSelfTest) {
            self_test = true;
        } else {
            return fail(CliError{UnknownFlag{arg.text}});
        }
    }
    return validate(mode, install_id, self_test);
}

std::string cli_error_text(const CliError& error) {
    struct Text {
        std::string operator()(const MissingInstallId&) const {
            return "--install-id is required when --mode=permanent";
        }
        std::string operator()(const UnexpectedInstallId&) const {
            return "--install-id is only valid with --mode=permanent";
        }
        std::string operator()(const EmptyInstallId&) const {
            return "--install-id value cannot be empty";
        }
        std::string operator()(const UnknownMode& e) const {
            return "unknown mode '" + e.mode + "' (expected walkin or permanent)";
        }
        std::string operator()(const UnknownFlag& e) const {
            return "unknown flag '" + e.argument + "'";
        }
    };
    return std::visit(Text{}, error);
}

} // namespace pl
