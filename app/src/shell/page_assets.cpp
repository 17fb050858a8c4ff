/*
 * Finds and decompresses the page files that were embedded at build time. find_page_asset hashes
 * the path with the index key, takes its bucket's displacement pair and probes exactly one slot.
 * The stored path is then compared, because that slot may hold a different path. get inflates the
 * Brotli bytes of a found entry.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>

namespace pl::shell {

const PageAssetEntry* find_page_asset(const PageAssets& assets, std::string_view path) {
    // With no entries or no displacements nothing can be found, and the modulo below is never
    // taken by zero.
    if (assets.entries.empty() || assets.displacements.empty()) {
        return nullptr;
    }
    PathHash hash = hash_page_path(assets.index_key, path);
    IndexDisplacement d = assets.displacements[hash.bucket % assets.displacements.size()];
    const PageAssetEntry& entry = assets.entries[index_slot(hash, d, assets.entries.size())];
    return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> decompress_page_asset(const PageAssetEntry& entry) {
    std::vector<std::uint8_t> bytes(entry.size);
    std::uint8_t unused = 0; // the decoder wants a buffer even for an empty file
    std::size_t decoded = bytes.size();
    BrotliDecoderResult result =
        BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &decoded,
                                bytes.empty() ? &unused : bytes.data());
    // Any other decoded length is refused, so a caller never receives short or padded bytes.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> EmbeddedPageAssets::get(std::string_view path) const {
    const PageAssetEntry* entry = find_page_asset(assets_, path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return decompress_page_asset(*entry);
}

std::vector<std::string_view> EmbeddedPageAssets::script_hashes(std::string_view page_path) const {
    // Global hashes come first, then those of every entry whose page equals page_path. Duplicates
    // are kept.
    std::vector<std::string_view> hashes(assets_.global_script_hashes.begin(),
                                         assets_.global_script_hashes.end());
    for (const PageScriptHashes& page : assets_.page_script_hashes) {
        if (page.page == page_path) {
            hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
        }
    }
    return hashes;
}

} // namespace pl::shell
