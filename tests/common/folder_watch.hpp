#pragma once

// Every name that appears directly inside a folder while the watch lives, however briefly it
// stays there (a folder made and removed within a millisecond included). Linux only.
#include <filesystem>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace pl::test {

class FolderWatch {
public:
    explicit FolderWatch(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) {
            watching_ = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
        }
    }
    ~FolderWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool watching() const { return watching_; }

    // The names seen so far, in the order they appeared.
    const std::vector<std::string>& appeared() {
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) {
                    names_.emplace_back(event->name);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names_;
    }

    bool any_appeared_starting_with(const std::string& prefix) {
        for (const std::string& name : appeared()) {
            if (name.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_;
    bool watching_ = false;
    std::vector<std::string> names_;
};

} // namespace pl::test
