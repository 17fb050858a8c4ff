#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "common/expected.hpp"
#include "shell/glob_pattern.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_permissions.hpp"
#include "shell/shell_config.hpp"

namespace pl::shell {

struct WindowIcon {
    std::span<const std::uint8_t> rgba; // straight RGBA, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Everything the program decides about its shell, fixed when the program was built.
struct AppContext {
    ShellConfig config;
    PackageInfo package;
    std::unique_ptr<PageAssetProvider> assets;
    WindowIcon default_window_icon;
    PagePermissions permissions;
};

struct ContextError {
    std::variant<AddressError, VersionError, GlobError> cause;
    std::string text() const;
};

// Takes over the page files; fails only on built-in values that do not parse.
Expected<AppContext, ContextError> build_app_context(PageAssets assets);

} // namespace pl::shell
