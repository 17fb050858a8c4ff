#pragma once

// Processes and their parents, read from /proc (Linux only): for tests and benchmarks that
// must see what a program started and end it.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <system_error>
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

} // namespace pl::test
