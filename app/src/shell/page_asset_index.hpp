#pragma once

// The perfect-hash index over page paths. The build-time generator places every path with
// these same functions, so the program finds each one with a single probe.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pl::shell {

// One pair per bucket; it moves the bucket's paths onto free slots.
struct IndexDisplacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct PathHash {
    std::uint32_t bucket;
    std::uint32_t f1;
    std::uint32_t f2;
};

// About this many paths share one displacement pair.
inline constexpr std::size_t kPathsPerBucket = 5;

constexpr std::size_t index_bucket_count(std::size_t paths) {
    return (paths + kPathsPerBucket - 1) / kPathsPerBucket;
}

// FNV-1a, seeded by the index key, then the splitmix64 finaliser to spread the bits.
constexpr PathHash hash_page_path(std::uint64_t key, std::string_view path) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ key;
    for (char c : path) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    constexpr std::uint64_t mask21 = (1ULL << 21) - 1;
    return {static_cast<std::uint32_t>(h >> 42), static_cast<std::uint32_t>((h >> 21) & mask21),
            static_cast<std::uint32_t>(h & mask21)};
}

constexpr std::size_t index_slot(const PathHash& hash, IndexDisplacement d, std::size_t slots) {
    std::uint64_t position = std::uint64_t{hash.f1} + std::uint64_t{d.d1} * hash.f2 + d.d2;
    return static_cast<std::size_t>(position % slots);
}

} // namespace pl::shell
