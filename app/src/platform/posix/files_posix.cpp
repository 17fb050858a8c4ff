#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.hpp"
#include "platform/files.hpp"

namespace pl::platform {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Another local user may have put something of this name into a shared temporary folder
// before us; only a private folder of our own is safe to write a program into.
std::error_code accept_existing_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return last_error();
    }
    if (S_ISLNK(st.st_mode)) {
        return std::make_error_code(std::errc::permission_denied);
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::make_error_code(std::errc::file_exists);
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::make_error_code(std::errc::permission_denied);
    }
    return {};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_error();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

// TMPDIR as the environment names it, else /tmp. Unlike fs::temp_directory_path it need not
// exist: the work folder is made with its missing parents.
Expected<fs::path, std::error_code> temp_directory() {
    const char* named = std::getenv("TMPDIR");
    const fs::path dir = named != nullptr && *named != '\0' ? fs::path(named) : fs::path("/tmp");
    // The agent is started in a folder below this one, so relative paths would break.
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) {
        return fail(ec);
    }
    return absolute;
}

std::error_code make_owned_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) {
        fs::create_directories(folder.parent_path(), ec);
    }
    if (ec) {
        return ec;
    }
    if (::mkdir(folder.c_str(), S_IRWXU) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return last_error();
    }
    return accept_existing_folder(folder);
}

std::error_code write_whole_file(const fs::path& file, std::span<const std::uint8_t> bytes,
                                 FileKind kind) {
    const mode_t mode = kind == FileKind::Program ? S_IRWXU : (S_IRUSR | S_IWUSR);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return last_error();
    }
    std::error_code ec;
    // An existing file keeps its old mode on open; a program must be executable.
    if (kind == FileKind::Program && ::fchmod(fd, S_IRWXU) != 0) {
        ec = last_error();
    }
    if (!ec) {
        ec = write_all(fd, bytes);
    }
    if (::close(fd) != 0 && !ec) {
        ec = last_error();
    }
    return ec;
}

std::error_code remove_folder_tree(const fs::path& folder) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(folder, ec);
    if (ec) {
        return ec;
    }
    if (status.type() != fs::file_type::directory) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    // libstdc++ walks the tree with openat and O_NOFOLLOW and unlinks relative to each
    // folder, so a link swapped in while we work is removed, not followed.
    fs::remove_all(folder, ec);
    return ec;
}

namespace {

// The folder itself, never what a link in its place points at.
int open_folder(const fs::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

void FolderHold::release() {
    if (native_ != kNone) {
        ::close(static_cast<int>(native_)); // drops the lock
        native_ = kNone;
    }
}

FolderHold hold_folder(const fs::path& folder) {
    int fd = open_folder(folder);
    if (fd < 0) {
        return {};
    }
    // Never waits: only a sweep's test locks a folder exclusively, for an instant, and only
    // a stale one; anyone else who might must not hold up a session.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return {};
    }
    return FolderHold(fd);
}

// An exclusive lock is refused while anyone holds a shared one; descriptors of this process
// count too, since flock locks belong to each open of the folder.
bool folder_is_held(const fs::path& folder) {
    int fd = open_folder(folder);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Names here are bytes, and ours are UTF-8 already.
fs::path path_from_utf8(std::string_view text) {
    return fs::path(text);
}

std::string path_text(const fs::path& path, bool* valid) {
    const std::string& bytes = path.native();
    if (valid != nullptr) {
        *valid = utf8::is_valid(bytes);
    }
    return utf8::lossy(bytes);
}

} // namespace pl::platform
