#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/expected.hpp"
#include "shell/page_permissions.hpp"

namespace pl::shell {

// One command as a page sent it.
struct PageCommandCall {
    std::string_view name;
    PageOrigin origin = PageOrigin::Remote;
    std::string_view window_label;
    std::string_view webview_label;
};

// A built-in command of the shell: "plugin:<plugin>|<command>".
struct PluginCommand {
    std::string plugin;
    std::string command; // empty when the name has no "|"
    bool operator==(const PluginCommand&) const = default;
};

// A command for the program's own handler.
struct AppCommand {
    std::string name;
    bool operator==(const AppCommand&) const = default;
};

using PageCommandRoute = std::variant<PluginCommand, AppCommand>;

struct CommandRefusal {
    enum class Reason {
        NotAllowed,
        NotFound,
    };
    Reason reason;
    std::string name;

    // For a command the program's handler did not take.
    static CommandRefusal not_found(std::string_view name) {
        return {Reason::NotFound, std::string(name)};
    }
    std::string text() const;
    bool operator==(const CommandRefusal&) const = default;
};

// Where a page's command goes, or why it may not run. Built-in commands need a grant;
// the program declares no permissions of its own, so its commands always pass here.
Expected<PageCommandRoute, CommandRefusal> route_page_command(const PagePermissions& permissions,
                                                              const PageCommandCall& call);

} // namespace pl::shell
