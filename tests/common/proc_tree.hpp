#pragma once

// Processes, their parents and their descriptors, read from /proc (Linux only): for tests and
// benchmarks that must see what a program started, what it handed on, and end it.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <linux/kcmp.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pl::test {

// Nothing once the process has gone (an ended but unreaped child still has one).
inline std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    // The command name may hold blanks and brackets; the fields after it do not.
    auto close = line.rfind(") ");
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) {
        return std::nullopt;
    }
    return parent;
}

inline std::vector<pid_t> all_processes() {
    std::vector<pid_t> all;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            all.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return all;
}

// Ended but unreaped children included.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (pid_t pid : all_processes()) {
        if (parent_of(pid) == parent) {
            children.push_back(pid);
        }
    }
    return children;
}

// `root` first, then everything below it.
inline std::vector<pid_t> tree_of(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents; // each process with its parent
    for (pid_t pid : all_processes()) {
        if (auto parent = parent_of(pid)) {
            parents.emplace_back(pid, *parent);
        }
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// The open descriptors of a process, by number; empty once it has gone.
inline std::vector<int> descriptors_of(pid_t pid) {
    std::vector<int> fds;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        fds.push_back(std::stoi(it->path().filename().string()));
    }
    return fds;
}

// A descriptor that two processes share: one open file (or socket), not merely one path.
struct SharedDescriptor {
    int fd;             // in the first process
    int fd_in_other;    // in the second
    bool socket;        // else a regular file
    std::string target; // as /proc shows it in the first: socket:[N], a path
};

// The sockets and regular files that `owner` opened (descriptors from 3 up; 0 to 2 are what it
// was started with) and `other` holds too: copies inherited, or passed on. Nothing when they
// cannot be compared (kcmp refused).
inline std::optional<std::vector<SharedDescriptor>> shared_descriptors(pid_t owner, pid_t other) {
    const std::string base = "/proc/" + std::to_string(owner) + "/fd/";
    std::vector<SharedDescriptor> shared;
    const std::vector<int> theirs = descriptors_of(other);
    for (int fd : descriptors_of(owner)) {
        struct stat target {};
        if (fd < 3 || ::stat((base + std::to_string(fd)).c_str(), &target) != 0 ||
            !(S_ISSOCK(target.st_mode) || S_ISREG(target.st_mode))) {
            continue;
        }
        for (int their_fd : theirs) {
            long order = ::syscall(SYS_kcmp, owner, other, KCMP_FILE, fd, their_fd);
            if (order < 0 && errno != EBADF) {
                return std::nullopt;
            }
            if (order == 0) {
                std::error_code ec;
                auto link = std::filesystem::read_symlink(base + std::to_string(fd), ec);
                shared.push_back({fd, their_fd, S_ISSOCK(target.st_mode), link.string()});
            }
        }
    }
    return shared;
}

inline std::string describe(const std::vector<SharedDescriptor>& shared) {
    std::string text;
    for (const SharedDescriptor& d : shared) {
        text += "\n  fd " + std::to_string(d.fd) + " (" + d.target + ") is fd " +
                std::to_string(d.fd_in_other) + " there";
    }
    return text;
}

} // namespace pl::test
