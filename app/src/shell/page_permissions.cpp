/*
 * Turns the build-time source tables into the PagePermissions value that page calls are routed
 * against. Each manifest source becomes a Manifest stored under its key, with every view copied
 * into an owned string. Each granted command becomes a list of grants, and each grant names only
 * the window pattern "main". If that pattern fails to compile, the whole build returns the glob
 * error, so either every grant table is filled or nothing is returned.
 */
#include "shell/page_permissions.hpp"

namespace pl::shell {
namespace {

std::vector<std::string> to_strings(std::span<const std::string_view> texts) {
    return {texts.begin(), texts.end()};
}

Manifest build_manifest(const ManifestSource& source) {
    Manifest manifest;
    // The default set always gets the identifier "default" and an empty description;
    // permission_sets and global_scope_schema stay empty.
    manifest.default_set = {"default", "", to_strings(source.default_members)};
    for (const PermissionSource& p : source.permissions) {
        // If two permissions share an identifier, emplace keeps the first one.
        manifest.permissions.emplace(
            p.identifier,
            Permission{std::string(p.identifier), to_strings(p.allow), to_strings(p.deny)});
    }
    return manifest;
}

Expected<CommandGrant, GlobError> main_window_grant() {
    auto pattern = main_window_pattern();
    if (!pattern) {
        return fail(std::move(pattern).error());
    }
    CommandGrant grant;
    grant.window_patterns.push_back(std::move(*pattern));
    return grant;
}

// Inserts in the tables' order, which the generator keeps ascending by name.
Expected<Ok, GlobError> add_grants(std::span<const GrantedCommandSource> commands,
                                   std::map<std::string, std::vector<CommandGrant>>& table) {
    for (const GrantedCommandSource& command : commands) {
        std::vector<CommandGrant> grants;
        // A grant count of zero still adds the name, with an empty grant list.
        for (std::size_t i = 0; i < command.grants; ++i) {
            // The pattern is compiled again for each grant, so three grants compile "main" three
            // times.
            auto grant = main_window_grant();
            if (!grant) {
                return fail(std::move(grant).error());
            }
            grants.push_back(std::move(*grant));
        }
        // Hinting at end() costs constant time only while names arrive ascending. A repeated name
        // is not inserted, so its first entry wins.
        table.emplace_hint(table.end(), command.name, std::move(grants));
    }
    return Ok{};
}

} // namespace

Expected<GlobPattern, GlobError> main_window_pattern() {
    return compile_glob("main");
}

Expected<PagePermissions, GlobError>
build_page_permissions(std::span<const ManifestSource> manifests,
                       std::span<const GrantedCommandSource> allowed,
                       std::span<const GrantedCommandSource> denied) {
    PagePermissions permissions;
    for (const ManifestSource& manifest : manifests) {
        permissions.manifests.emplace(manifest.key, build_manifest(manifest));
    }
    if (auto added = add_grants(allowed, permissions.allowed); !added) {
        return fail(std::move(added).error());
    }
    if (auto added = add_grants(denied, permissions.denied); !added) {
        return fail(std::move(added).error());
    }
    return permissions;
}

} // namespace pl::shell
