#pragma once

// A virtual desktop for window tests: Xvfb, optionally openbox (so close requests reach the
// window), child processes with their own environment, and screenshots. POSIX only.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "eventually.hpp"
#include "run_program.hpp"

extern char** environ;

namespace pl::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a command to its end and gives what it wrote on standard output.
inline std::optional<std::string> capture(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    Environment environment(env);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    bool timed_out = false;
    // Bounded: a tool pointed at a window that has just gone can wait for ever.
    auto until = Clock::now() + 15s;
    while (rc == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || timed_out || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    struct Rgb {
        int r, g, b;
        bool operator==(const Rgb&) const = default;
    };
    Rgb at(int x, int y) const {
        auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// P6 with a maxval of 255, as ImageMagick writes it.
inline std::optional<Image> parse_ppm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    Image image;
    in >> magic >> image.width >> image.height >> maxval;
    if (magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0) {
        return std::nullopt;
    }
    in.get();
    image.rgb.resize(static_cast<std::size_t>(image.width) *
                     static_cast<std::size_t>(image.height) * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
    if (!in) {
        return std::nullopt;
    }
    return image;
}

// Xvfb on a free display, with openbox when close requests are needed.
class VirtualDesktop {
public:
    explicit VirtualDesktop(bool window_manager) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        xvfb_ = Child::spawn("Xvfb",
                             {"-displayfd", std::to_string(Child::kPassedFd), "-screen", "0",
                              "1024x768x24", "-nolisten", "tcp"},
                             {}, {}, fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            return;
        }
        display_ = ":" + number;
        if (window_manager) {
            openbox_ = Child::spawn("openbox", {}, env());
            (void)eventually([&] { return capture({"wmctrl", "-m"}, env()).has_value(); }, 10s);
        }
    }

    bool ready() const { return !display_.empty(); }

    // The X server goes away under its clients, as when it crashes or the session ends.
    void kill_display() {
        xvfb_.kill();
        openbox_.kill();
    }
    const std::string& display() const { return display_; }

    // What a child on this desktop needs; no session bus, so GLib starts no D-Bus daemon.
    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    }

    std::optional<std::string> run(const std::vector<std::string>& argv) const {
        return capture(argv, env());
    }

    // The visible window titled exactly `title`.
    std::optional<std::string> find_window(const std::string& title) const {
        auto out = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        if (!out || out->empty()) {
            return std::nullopt;
        }
        return out->substr(0, out->find('\n'));
    }

    std::optional<Image> screenshot(const std::string& window) const {
        auto data = run({"import", "-window", window, "-depth", "8", "ppm:-"});
        return data ? parse_ppm(*data) : std::nullopt;
    }

private:
    Child xvfb_;
    Child openbox_;
    std::string display_;
};

} // namespace pl::test
