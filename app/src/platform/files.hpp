#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// A running copy's claim on a folder for as long as the object lives: another copy's sweep
// leaves a held folder alone, whatever its time stamps say. POSIX: a shared advisory lock on
// the folder; Windows: a handle on it that does not share deletion, so the folder itself
// cannot be removed while it is held, not even by its holder. Empty when the folder could not
// be held.
class FolderHold {
public:
    FolderHold() = default;
    FolderHold(FolderHold&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
    FolderHold& operator=(FolderHold&& other) noexcept {
        if (this != &other) {
            release();
            native_ = std::exchange(other.native_, kNone);
        }
        return *this;
    }
    ~FolderHold() { release(); }

    explicit operator bool() const { return native_ != kNone; }
    void release();

private:
    friend FolderHold hold_folder(const std::filesystem::path& folder);
    // A descriptor or a handle; -1 is the invalid value of both.
    static constexpr std::intptr_t kNone = -1;
    explicit FolderHold(std::intptr_t native) : native_(native) {}
    std::intptr_t native_ = kNone;
};

// Holds `folder` itself, not a link to one.
FolderHold hold_folder(const std::filesystem::path& folder);

// Whether any process, this one included, holds `folder`; a link in its place is not
// followed. A name that cannot be opened to tell (missing, no access) counts as not held.
bool folder_is_held(const std::filesystem::path& folder);

// The path named by UTF-8 `text`. Every path made from our own text goes through here:
// mingw's std::filesystem reads narrow text in the ANSI code page, not as UTF-8.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text: what is not Unicode becomes U+FFFD and clears *valid.
std::string path_text(const std::filesystem::path& path, bool* valid = nullptr);

} // namespace pl::platform
