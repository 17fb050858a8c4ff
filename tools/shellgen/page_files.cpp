/*
 * Gathers the page folder's files, compresses each with Brotli, hashes the script modules, and
 * builds a minimal perfect hash index over the file paths. read_page_files yields PageFile records
 * sorted by path, and compress_page_files fills their compressed bytes in place. script_hashes and
 * build_page_index read that same sorted vector, so hash order and index slots follow the file
 * order. The index tries keys from 0 upward and, for each key, places buckets by hash and displace
 * until one key fits every path.
 */
#include "page_files.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <system_error>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "cpp_emit.hpp"

namespace shellgen {
namespace fs = std::filesystem;
namespace {

// Documentation of the page files lives beside them but is not served.
bool is_page_notes(const fs::path& file) {
    return file.filename() == "README.md";
}

// A name that no request path can spell: a browser turns a backslash into "/", drops control
// characters, and "?" and "#" end the path.
bool can_be_url_path(std::string_view path) {
    // Control bytes, DEL, backslash, '?' and '#' are refused. Bytes of 0x80 and above, such as
    // UTF-8 names, pass.
    return std::none_of(path.begin(), path.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '\\' || c == '?' || c == '#';
    });
}

bool is_script_module(const std::string& path) {
    return path.ends_with(".js") || path.ends_with(".mjs");
}

std::string sha256_base64(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest gets a valid pointer even for an empty file, whose data() may be null.
    const std::uint8_t unused = 0;
    EVP_Digest(bytes.empty() ? &unused : bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
               nullptr);
    // Base64 needs four characters for every three bytes, rounded up, plus the NUL that
    // EVP_EncodeBlock writes. A 32-byte SHA-256 digest gives 44 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
}

// displacements holds one pair per bucket, and slots maps each slot to a file index, as
// PageIndex::slots does.
struct Placement {
    std::vector<pl::shell::IndexDisplacement> displacements;
    std::vector<std::size_t> slots;
};

// Hash and displace: the fullest buckets first, each with the first pair that moves all
// its paths onto free slots.
bool try_place(const std::vector<pl::shell::PathHash>& hashes, Placement& placement) {
    const std::size_t n = hashes.size();
    const std::size_t bucket_count = pl::shell::index_bucket_count(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        buckets[hashes[i].bucket % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // The largest buckets are placed first, while most slots are still free. stable_sort keeps
    // equal-sized buckets in bucket order, so a run gives the same result each time.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<bool> taken(n, false);
    placement.displacements.assign(bucket_count, {});
    placement.slots.assign(n, 0);
    std::vector<std::size_t> positions;
    for (std::size_t b : order) {
        // An empty bucket counts as placed at once and keeps the pair {0, 0}.
        bool placed = buckets[b].empty();
        // Tries each pair (d1, d2) with both values below n, up to n*n pairs, and the first pair
        // whose slots are all free and all distinct wins. For example, if a two-file bucket lands
        // on slots 3 and 3 under {0,0}, it clashes with itself and moves on to {0,1}.
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                positions.clear();
                for (std::size_t file : buckets[b]) {
                    std::size_t slot = pl::shell::index_slot(hashes[file], {d1, d2}, n);
                    // A slot already taken by another bucket, or chosen twice within this bucket,
                    // ends this pair early.
                    if (taken[slot] ||
                        std::find(positions.begin(), positions.end(), slot) != positions.end()) {
                        break;
                    }
                    positions.push_back(slot);
                }
                if (positions.size() != buckets[b].size()) {
                    continue;
                }
                placed = true;
                placement.displacements[b] = {d1, d2};
                for (std::size_t k = 0; k < positions.size(); ++k) {
                    taken[positions[k]] = true;
                    placement.slots[positions[k]] = buckets[b][k];
                }
            }
        }
        // If one bucket has no fitting pair, the whole key fails and build_page_index tries the
        // next key.
        if (!placed) {
            return false;
        }
    }
    return true;
}

} // namespace

Expected<std::vector<PageFile>, GenError> read_page_files(const fs::path& folder,
                                                          std::vector<fs::path>& folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return error("page folder " + folder.string() + " is not a folder");
    }
    folders.push_back(folder);
    std::vector<PageFile> files;
    // A listing error sets ec, which ends the walk and is reported after the loop.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) {
            folders.push_back(it->path());
            continue;
        }
        if (!it->is_regular_file(ec) || is_page_notes(it->path())) {
            continue;
        }
        std::string path = "/";
        // The path is made relative to the folder, uses forward slashes and is led by "/":
        // folder/bridge/core.js gives "/bridge/core.js".
        path += it->path().lexically_relative(folder).generic_string();
        if (!can_be_url_path(path)) {
            // The path is quoted as a C++ literal, so a control character in it shows up escaped
            // in the message.
            return error("page file " + cpp_string(path) +
                         " has a name that no request path can spell");
        }
        auto bytes = read_bytes(it->path());
        if (!bytes) {
            return fail(std::move(bytes).error());
        }
        files.push_back({std::move(path), std::move(*bytes), {}});
    }
    if (ec) {
        return error("cannot list " + folder.string() + ": " + ec.message());
    }
    // Byte-order sorting makes the output independent of listing order and fixes the file numbers
    // that the index and the hash list use.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

Expected<Ok, GenError> compress_page_files(std::vector<PageFile>& files) {
    for (PageFile& file : files) {
        std::size_t size = BrotliEncoderMaxCompressedSize(file.bytes.size());
        // The buffer starts at Brotli's worst-case size, with at least 16 bytes. The encoder sets
        // size to the bytes it wrote, and the vector is then cut to that length.
        file.compressed.resize(std::max<std::size_t>(size, 16));
        size = file.compressed.size();
        std::uint8_t unused = 0;
        if (!BrotliEncoderCompress(
                BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, file.bytes.size(),
                file.bytes.empty() ? &unused : file.bytes.data(), &size, file.compressed.data())) {
            return error("cannot compress " + file.path);
        }
        file.compressed.resize(size);
    }
    return Ok{};
}

std::vector<std::string> script_hashes(const std::vector<PageFile>& files) {
    std::vector<std::string> hashes;
    for (const PageFile& file : files) {
        if (is_script_module(file.path)) {
            std::string hash = "'sha256-";
            hash += sha256_base64(file.bytes);
            hash += '\'';
            hashes.push_back(std::move(hash));
        }
    }
    return hashes;
}

Expected<PageIndex, GenError> build_page_index(const std::vector<PageFile>& files) {
    // No files gives an empty index with key 0.
    if (files.empty()) {
        return PageIndex{};
    }
    // Each key rehashes every path, which gives new buckets and slots. After 10000 failed keys,
    // generation stops with an error.
    constexpr std::uint64_t kKeysToTry = 10000;
    for (std::uint64_t key = 0; key < kKeysToTry; ++key) {
        std::vector<pl::shell::PathHash> hashes;
        for (const PageFile& file : files) {
            hashes.push_back(pl::shell::hash_page_path(key, file.path));
        }
        Placement placement;
        if (try_place(hashes, placement)) {
            return PageIndex{key, std::move(placement.displacements), std::move(placement.slots)};
        }
    }
    return error("cannot build the page index: no key places every path");
}

} // namespace shellgen
