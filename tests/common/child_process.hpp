#pragma once

// A child process with an environment of its own, for tests that start programs and watch
// them. POSIX only.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "run_program.hpp"

namespace pl::test {

using namespace std::chrono_literals;

// A child process; killed and reaped when dropped while still running.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        std::swap(pid_, other.pid_);
        return *this;
    }
    ~Child() { kill(); }

    // Output goes to `output` (standard output and error), or /dev/null when empty. The child
    // inherits no other descriptor of ours (a test's listening socket would otherwise stay
    // open in it), except `pass_fd`, which it gets as descriptor 3.
    static Child spawn(const std::string& path, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::filesystem::path& output = {}, int pass_fd = -1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string out = output.empty() ? "/dev/null" : output.string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (pass_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, pass_fd, kPassedFd);
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, pass_fd >= 0 ? kPassedFd + 1 : 3);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        Environment environment(env);
        Child child;
        if (::posix_spawnp(&child.pid_, path.c_str(), &actions, nullptr, argv.data(),
                           environment.get()) != 0) {
            child.pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }

    static constexpr int kPassedFd = 3;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status, or nothing if it is still running after `limit` or died of a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto status = wait_status(limit);
        if (status && WIFEXITED(*status)) {
            return WEXITSTATUS(*status);
        }
        return std::nullopt;
    }

    // The signal it died of, or nothing if it is still running after `limit` or exited.
    std::optional<int> wait_signal(std::chrono::milliseconds limit) {
        auto status = wait_status(limit);
        if (status && WIFSIGNALED(*status)) {
            return WTERMSIG(*status);
        }
        return std::nullopt;
    }

    // Sends `signal` to the running child; false once it has been reaped.
    bool signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    // The wait status, or nothing if it is still running after `limit`.
    std::optional<int> wait_status(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= until) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
};

} // namespace pl::test
