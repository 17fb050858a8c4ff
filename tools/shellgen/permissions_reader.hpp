#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gen_support.hpp"

namespace shellgen {

struct PermissionModel {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct ManifestModel {
    std::string key; // "core" or "core:<plugin>"
    std::vector<std::string> default_members;
    std::vector<PermissionModel> permissions; // by identifier
};

// Full command name -> how many grants name it.
struct GrantTable {
    std::map<std::string, std::size_t> allowed;
    std::map<std::string, std::size_t> denied;
};

// The shell's own manifests: "core" and one per built-in plugin, by key.
Expected<std::vector<ManifestModel>, GenError>
read_plugin_manifests(const std::filesystem::path& file);

// Expands the grant files against the manifests. The program compiles each
// grant's window pattern itself, so a grant may only be for the window "main".
Expected<GrantTable, GenError> read_grants(const std::vector<ManifestModel>& manifests,
                                           const std::vector<std::filesystem::path>& files);

} // namespace shellgen
