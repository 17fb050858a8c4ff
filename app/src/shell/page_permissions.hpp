#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "shell/glob_pattern.hpp"

namespace pl::shell {

struct Permission {
    std::string identifier;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

// One plugin's (or the core's) permissions, as the shell defines them.
struct Manifest {
    PermissionSet default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<std::string> global_scope_schema;
};

enum class PageOrigin {
    Local,  // a page the shell serves from the program's own page files
    Remote, // anything else
};

// Grants are only ever for the program's own pages; the build refuses remote ones.
enum class GrantOrigin {
    Local,
};

struct CommandGrant {
    GrantOrigin origin = GrantOrigin::Local;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_number;
};

struct ScopeValues {
    std::vector<std::string> allow; // JSON texts
    std::vector<std::string> deny;
};

// What the page may call of the shell's built-in commands, by full name
// ("plugin:event|listen"); ordered by the bytes of the name.
struct PagePermissions {
    std::map<std::string, Manifest> manifests;
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues> global_scopes;
    bool app_manifest_present = false;
};

// The window label every grant is for, compiled anew for each grant.
Expected<GlobPattern, GlobError> main_window_pattern();

// The build-time tables that PagePermissions is made from.
struct PermissionSource {
    std::string_view identifier;
    std::span<const std::string_view> allow;
    std::span<const std::string_view> deny;
};

struct ManifestSource {
    std::string_view key;
    std::span<const std::string_view> default_members;
    std::span<const PermissionSource> permissions;
};

struct GrantedCommandSource {
    std::string_view name;
    std::size_t grants = 0; // each for local pages in the window "main"
};

Expected<PagePermissions, GlobError>
build_page_permissions(std::span<const ManifestSource> manifests,
                       std::span<const GrantedCommandSource> allowed,
                       std::span<const GrantedCommandSource> denied);

} // namespace pl::shell
