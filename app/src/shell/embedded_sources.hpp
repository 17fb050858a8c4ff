#pragma once

// What the build-time generator emits from the declarative shell configuration, the
// program's grant and the shell's plugin manifests; read only by build_app_context.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_permissions.hpp"
#include "shell/shell_config.hpp"

namespace pl::shell {

inline constexpr std::size_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

struct ShellConfigSource {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view page_folder;
    std::string_view dev_server;
    std::vector<WindowConfig> windows;
    std::vector<std::string> icons;
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    std::map<std::string, std::string> plugins;
};

ShellConfigSource embedded_shell_config();
std::span<const ManifestSource> embedded_manifests();
std::span<const GrantedCommandSource> embedded_allowed_commands();
std::span<const GrantedCommandSource> embedded_denied_commands();
// The icon file's 32-pixel image: straight RGBA, rows top to bottom.
std::span<const std::uint8_t, kWindowIconBytes> embedded_default_window_icon();

} // namespace pl::shell
