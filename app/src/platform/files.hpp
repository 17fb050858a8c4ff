#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"

namespace pl::platform {

// The user's temporary folder, as an absolute path; it need not exist yet.
Expected<std::filesystem::path, std::error_code> temp_directory();

// Makes `folder` and its missing parents; an existing folder is used as it is, provided it
// is safe to treat as ours. POSIX, where the temporary folder may be shared with other
// users: the folder is made owner-only, and an existing one must be a real folder (not a
// link) owned by us and not writable by group or others, else permission_denied.
std::error_code make_owned_folder(const std::filesystem::path& folder);

enum class FileKind { Data, Program };

// Creates `file` or truncates it, then writes `bytes`. A link standing in its place is not
// followed (POSIX). A Program gets its execute permission.
std::error_code write_whole_file(const std::filesystem::path& file,
                                 std::span<const std::uint8_t> bytes, FileKind kind);

// Removes `folder` with everything in it, deepest first. Links (and junctions) inside are
// removed as links, never followed. A path that is not a folder, a link to one included, is
// refused with not_a_directory and left alone. Stops at the first failure.
std::error_code remove_folder_tree(const std::filesystem::path& folder);

// The path named by UTF-8 `text`. Every path made from our own text goes through here:
// mingw's std::filesystem reads narrow text in the ANSI code page, not as UTF-8.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text: what is not Unicode becomes U+FFFD and clears *valid.
std::string path_text(const std::filesystem::path& path, bool* valid = nullptr);

} // namespace pl::platform
