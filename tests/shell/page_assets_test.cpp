/*
 * Checks the embedded page-file tables against the folders they were built from. Every regular
 * file except README.md must be listed, and each must be served byte for byte under its exact path
 * only. Every .js or .mjs file must add one CSP sha256 hash for /index.html. files_under reads a
 * folder into a path-keyed map, and csp_hash and expected_script_hashes derive the hashes the
 * provider should report from it. expect_serves_exactly runs the comparison for the program's page
 * folder and for a fixture folder, and further tests cover compression, corrupt streams and the
 * fixture's table sizes.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "shell/page_assets.hpp"

namespace pl::shell::fixture {
// Declared extern, so its definition lives in another translation unit; its uses below pair it
// with PL_FIXTURE_UI_DIR.
extern const PageAssets PAGE_ASSETS;
} // namespace pl::shell::fixture

namespace pl::shell {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Path ("/bridge/core.js") -> bytes, for every page file under `folder`: README.md notes
// are not page files.
std::map<std::string, Bytes> files_under(const fs::path& folder) {
    // std::map keeps its keys sorted, so the paths come out in lexicographic order. The listing
    // comparison and the order of expected_script_hashes both rely on that order.
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename() != "README.md") {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string name = "/";
            // generic_string uses '/' separators, so bridge/core.js under the folder becomes
            // "/bridge/core.js" on every platform.
            name += entry.path().lexically_relative(folder).generic_string();
            files[name] =
                Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
    }
    return files;
}

std::string csp_hash(const Bytes& bytes) {
    // SHA-256 fills 32 of these bytes, and length reports how many were written.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // Base64 of 32 bytes is 44 characters, plus the NUL that EVP_EncodeBlock appends, so 64 bytes
    // is enough; written excludes the NUL.
    unsigned char text[64];
    int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    // The result has the CSP source form, single quotes included, e.g. 'sha256-' followed by the
    // 44 Base64 characters.
    return "'sha256-" +
           std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(written)) + "'";
}

std::vector<std::string> expected_script_hashes(const std::map<std::string, Bytes>& files) {
    std::vector<std::string> hashes;
    for (const auto& [path, bytes] : files) {
        // Only .js and .mjs count as scripts, and the map's order yields the hashes sorted by path
        // rather than by hash.
        if (path.ends_with(".js") || path.ends_with(".mjs")) {
            hashes.push_back(csp_hash(bytes));
        }
    }
    return hashes;
}

std::vector<std::string> as_strings(const std::vector<std::string_view>& views) {
    // Copies each view into an owned string so the vectors compare with EXPECT_EQ.
    return {views.begin(), views.end()};
}

// The same checks for the program's page folder and for the test folder.
void expect_serves_exactly(const PageAssets& assets, const fs::path& folder) {
    const auto files = files_under(folder);
    EmbeddedPageAssets provider(assets);
    provider.setup();

    std::vector<std::string> listed;
    for (const PageAssetEntry& entry : provider.entries()) {
        listed.emplace_back(entry.path);
    }
    // No order of entries() is assumed; sorting makes the listing comparable with the map's sorted
    // keys.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> on_disk;
    for (const auto& [path, bytes] : files) {
        on_disk.push_back(path);
    }
    EXPECT_EQ(listed, on_disk);

    for (const auto& [path, bytes] : files) {
        auto served = provider.get(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(*served, bytes) << path;
        // Anything but the exact path is another file or none.
        EXPECT_FALSE(provider.get(path + "x")) << path;
        // Dropping the leading '/' checks that a name without it is not served.
        EXPECT_FALSE(provider.get(path.substr(1))) << path;
    }
    // The vectors are compared element by element, so the provider must report the hashes in the
    // files' path order.
    EXPECT_EQ(as_strings(provider.script_hashes("/index.html")), expected_script_hashes(files));
}

TEST(PageAssets, ServesEveryFileOfThePageFolder) {
    expect_serves_exactly(PAGE_ASSETS, PL_UI_DIR);
}

// Near misses are refused: an empty or bare "/", a missing or doubled slash, a case change, a
// trailing slash, a shorter suffix and a dot segment. An empty hash list, together with the folder
// comparison above, means the page folder holds no .js or .mjs file.
TEST(PageAssets, HoldsTheProgramsThreePages) {
    EmbeddedPageAssets provider(PAGE_ASSETS);
    for (std::string_view page : {"/index.html", "/styles.css", "/error.html"}) {
        EXPECT_TRUE(provider.get(page)) << page;
    }
    for (std::string_view missing :
         {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/missing.html",
          "/./index.html", "//index.html"}) {
        EXPECT_FALSE(provider.get(missing)) << missing;
    }
    EXPECT_TRUE(PAGE_ASSETS.page_script_hashes.empty());
}

// Each entry must carry a non-empty compressed stream that decodes to exactly the recorded
// entry.size bytes.
TEST(PageAssets, StoresFilesCompressed) {
    for (const PageAssetEntry& entry : PAGE_ASSETS.entries) {
        EXPECT_FALSE(entry.compressed.empty()) << entry.path;
        auto bytes = decompress_page_asset(entry);
        ASSERT_TRUE(bytes) << entry.path;
        EXPECT_EQ(bytes->size(), entry.size);
    }
}

TEST(PageAssets, ServesNestedFoldersEmptyFilesAndScriptHashes) {
    expect_serves_exactly(fixture::PAGE_ASSETS, PL_FIXTURE_UI_DIR);

    EmbeddedPageAssets provider(fixture::PAGE_ASSETS);
    // An empty file is served as an empty vector, not as absent.
    EXPECT_EQ(provider.get("/empty.txt"), Bytes{});
    EXPECT_TRUE(provider.get("/bridge/nested/deep/leaf.mjs"));
    // Folders are not served, with or without a trailing slash.
    EXPECT_FALSE(provider.get("/bridge"));
    EXPECT_FALSE(provider.get("/bridge/"));
    EXPECT_FALSE(provider.get("/bridge/README.md"));
    // 37 paths need eight displacement pairs, about five paths to a pair.
    EXPECT_EQ(fixture::PAGE_ASSETS.entries.size(), 37u);
    EXPECT_EQ(fixture::PAGE_ASSETS.displacements.size(), 8u);

    // SHA-256 of "abc", in Base64.
    auto hashes = as_strings(provider.script_hashes("/index.html"));
    // Each .js or .mjs file of the fixture gives one hash, 32 in all, as the folder comparison
    // above already requires.
    EXPECT_EQ(hashes.size(), 32u);
    EXPECT_NE(std::find(hashes.begin(), hashes.end(),
                        "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"),
              hashes.end());
}

TEST(PageAssets, CorruptDataServesNothing) {
    static constexpr std::uint8_t kNotBrotli[] = {0xff, 0xff, 0xff, 0xff};
    // Four 0xff bytes do not decode as a stream, so nothing is returned.
    EXPECT_FALSE(decompress_page_asset({"/x", kNotBrotli, 4}));
    // Right stream, wrong recorded size.
    const PageAssetEntry& real = PAGE_ASSETS.entries[0];
    // The recorded size is checked strictly: a stream that decodes, but to a length other than
    // size, is refused too.
    EXPECT_FALSE(decompress_page_asset({real.path, real.compressed, real.size + 1}));
}

} // namespace
} // namespace pl::shell
