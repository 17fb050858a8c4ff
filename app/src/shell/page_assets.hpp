#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/page_asset_index.hpp"

namespace pl::shell {

struct PageAssetEntry {
    std::string_view path; // "/index.html": relative to the page folder, with a leading "/"
    std::span<const std::uint8_t> compressed; // Brotli
    std::size_t size = 0;                     // once decompressed
};

struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// The page files as the build linked them into the program.
struct PageAssets {
    std::span<const PageAssetEntry> entries; // in index-slot order
    std::uint64_t index_key = 0;
    std::span<const IndexDisplacement> displacements;
    std::span<const std::string_view> global_script_hashes; // "'sha256-…'"
    std::span<const PageScriptHashes> page_script_hashes;
};

// Made from every file of the page folder when the program is built.
extern const PageAssets PAGE_ASSETS;

// The entry at exactly `path`, or none.
const PageAssetEntry* find_page_asset(const PageAssets& assets, std::string_view path);

std::optional<std::vector<std::uint8_t>> decompress_page_asset(const PageAssetEntry& entry);

// What the shell serves pages from.
class PageAssetProvider {
public:
    virtual ~PageAssetProvider() = default;

    virtual void setup() = 0;
    // The decompressed bytes of the file at exactly `path`, or none.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
    virtual std::span<const PageAssetEntry> entries() const = 0;
    // The script hashes a page's content security policy would list.
    virtual std::vector<std::string_view> script_hashes(std::string_view page_path) const = 0;
};

class EmbeddedPageAssets final : public PageAssetProvider {
public:
    explicit EmbeddedPageAssets(PageAssets assets) : assets_(assets) {}

    void setup() override {}
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    std::span<const PageAssetEntry> entries() const override { return assets_.entries; }
    std::vector<std::string_view> script_hashes(std::string_view page_path) const override;

private:
    PageAssets assets_;
};

} // namespace pl::shell
