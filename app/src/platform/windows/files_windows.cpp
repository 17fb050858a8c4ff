/*
 * Windows file helpers: removing a folder tree so that links and junctions inside it are deleted
 * as links, writing a whole file, finding the temporary folder, and holding a folder through an
 * open handle that others can detect. remove_entry and remove_folder_contents call each other to
 * walk the tree depth first, stopping at the first failure. hold_folder opens the folder without
 * delete sharing, and folder_is_held checks for such a handle by asking for delete access. Paths
 * are converted between UTF-8 and the UTF-16 native form.
 */
#include <algorithm>
#include <string>
#include <windows.h>

#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "platform/windows/wide_text.hpp"

namespace pl::platform {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool is_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Declared ahead because it and remove_entry call each other.
std::error_code remove_folder_contents(const fs::path& folder);

// A link or junction goes as the link itself; std::filesystem here cannot tell a junction
// from a folder, so this is done with Win32.
std::error_code remove_entry(const fs::path& entry, DWORD attributes) {
    if (is_folder(attributes) && !is_link(attributes)) {
        if (std::error_code ec = remove_folder_contents(entry)) {
            return ec;
        }
    }
    // A directory junction carries the directory bit, so it goes through RemoveDirectoryW, which
    // removes the junction and leaves its target alone.
    BOOL removed =
        is_folder(attributes) ? RemoveDirectoryW(entry.c_str()) : DeleteFileW(entry.c_str());
    return removed ? std::error_code{} : last_error();
}

bool is_dot_entry(const wchar_t* name) {
    return std::wstring_view(name) == L"." || std::wstring_view(name) == L"..";
}

std::error_code remove_folder_contents(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    // The pattern "*" also matches "." and "..", which the loop skips.
    HANDLE search = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    std::error_code ec;
    // Stops at the first entry that fails, leaving the rest in place and returning that entry's
    // error.
    do {
        if (!is_dot_entry(found.cFileName)) {
            ec = remove_entry(folder / found.cFileName, found.dwFileAttributes);
        }
    } while (!ec && FindNextFileW(search, &found));
    // FindNextFileW returning FALSE means the end only with ERROR_NO_MORE_FILES; any other code
    // means the listing failed. The code is read before FindClose can change it.
    if (!ec && GetLastError() != ERROR_NO_MORE_FILES) {
        ec = last_error();
    }
    FindClose(search);
    return ec;
}

std::error_code write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Each WriteFile call is capped at 1 GiB so the count fits a DWORD; for example, 3 GiB
        // takes at least three calls.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            return last_error();
        }
        // A partial write resumes from the first byte not yet written.
        bytes = bytes.subspan(written);
    }
    return {};
}

} // namespace

Expected<fs::path, std::error_code> temp_directory() {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    // On success n excludes the terminating null; a larger n is the size the path would need, so
    // anything above MAX_PATH counts as failure.
    if (n == 0 || n > MAX_PATH) {
        return fail(last_error());
    }
    return fs::path(std::wstring(buffer, n));
}

// The per-user temporary folder is not shared with other users, so a plain folder will do.
std::error_code make_owned_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
}

std::error_code write_whole_file(const fs::path& file, std::span<const std::uint8_t> bytes,
                                 FileKind) {
    // CREATE_ALWAYS truncates an existing file, and share mode 0 keeps others from opening it
    // while it is written.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    std::error_code ec = write_all(h, bytes);
    // A close failure is reported only when the write succeeded, so the first error wins.
    if (!CloseHandle(h) && !ec) {
        ec = last_error();
    }
    return ec;
}

std::error_code remove_folder_tree(const fs::path& folder) {
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    // A link in the folder's place is refused rather than removed, so nothing behind it is
    // touched.
    if (!is_folder(attributes) || is_link(attributes)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    return remove_entry(folder, attributes);
}

namespace {

// The folder itself, never what a junction or link in its place points at.
HANDLE open_folder(const fs::path& folder, DWORD access, DWORD sharing) {
    return CreateFileW(folder.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace

void FolderHold::release() {
    // kNone marks an empty hold, so calling release twice closes the handle only once.
    if (native_ != kNone) {
        CloseHandle(reinterpret_cast<HANDLE>(native_));
        native_ = kNone;
    }
}

// Listing access, since a handle with attribute access alone takes no part in sharing.
FolderHold hold_folder(const fs::path& folder) {
    HANDLE h = open_folder(folder, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    return FolderHold(reinterpret_cast<std::intptr_t>(h));
}

// Asking for delete access is refused while any handle on the folder does not share deletion,
// a hold among them.
bool folder_is_held(const fs::path& folder) {
    // Any handle opened without FILE_SHARE_DELETE, a hold among them, makes this open fail with a
    // sharing violation.
    HANDLE h = open_folder(folder, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE) {
        // Other failures, such as a missing folder, count as not held.
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(h);
    return false;
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(wide_from_utf8(text));
}

std::string path_text(const fs::path& path, bool* valid) {
    const std::wstring& units = path.native();
    return utf8::from_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()), valid);
}

} // namespace pl::platform
