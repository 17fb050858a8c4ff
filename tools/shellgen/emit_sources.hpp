#pragma once

#include <string>
#include <vector>

#include "page_files.hpp"
#include "permissions_reader.hpp"
#include "shell_config_reader.hpp"
#include "window_icon.hpp"

namespace shellgen {

struct PageFileSet {
    std::vector<PageFile> files;
    PageIndex index;
    std::vector<std::string> script_hashes;
};

// The definition of PAGE_ASSETS.
std::string page_assets_source(const std::string& ns, const PageFileSet& pages);

// The configuration, the permission tables and the default window icon.
std::string shell_tables_source(const std::string& ns, const ShellModel& shell,
                                const std::vector<ManifestModel>& manifests,
                                const GrantTable& grants, const RgbaImage& icon);

} // namespace shellgen
