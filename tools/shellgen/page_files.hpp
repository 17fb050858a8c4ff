#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gen_support.hpp"
#include "shell/page_asset_index.hpp"

namespace shellgen {

struct PageFile {
    std::string path; // "/bridge/core.js"
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> compressed;
};

struct PageIndex {
    std::uint64_t key = 0;
    std::vector<pl::shell::IndexDisplacement> displacements;
    std::vector<std::size_t> slots; // slots[i]: the file at slot i
};

// Every regular file under `folder` but the README.md notes, sub-folders included, in byte
// order of the path; a name no request path can spell is refused. `folders` receives each folder
// visited, so that a new file triggers a rebuild.
Expected<std::vector<PageFile>, GenError>
read_page_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& folders);

Expected<Ok, GenError> compress_page_files(std::vector<PageFile>& files);

// "'sha256-<Base64>'" of each script module, in path order.
std::vector<std::string> script_hashes(const std::vector<PageFile>& files);

Expected<PageIndex, GenError> build_page_index(const std::vector<PageFile>& files);

} // namespace shellgen
