#pragma once

// The real program (development build) in a real window against a local support server: the
// fixture and helpers the window tests share.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "https_server.hpp"
#include "scratch_folder.hpp"

namespace pl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTitle[] = "Pelloran Remote Support";
constexpr char kEndLogged[] = "POST /api/agent/attended/end -> 204";

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every process whose environment names `marker` (our children inherit it).
inline std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(name) == ::getpid()) {
            continue;
        }
        std::string environ_text = read_file(entry.path() / "environ");
        if (environ_text.find(marker) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Whether a process runs an executable from below `folder`.
inline bool runs_from(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.string().starts_with(folder.string())) {
            return true;
        }
    }
    return false;
}

// What the status page shows, read from its pixels (the palette of the page's style sheet).
struct PageView {
    bool amber = false;
    bool green = false;
    bool grey = false;
    bool code_shown = false;
    bool cancel_shown = false;
    int cancel_x = 0;
    int cancel_y = 0;
};

inline PageView look_at(const Image& image) {
    const Image::Rgb amber{0xf4, 0xb4, 0x00}, green{0x22, 0xc5, 0x5e}, grey{0x9c, 0xa3, 0xaf},
        border{0xe5, 0xe7, 0xeb};
    PageView view;
    int amber_count = 0, green_count = 0, grey_count = 0, dot_y = -1, rule_y = -1;
    for (int y = 0; y < image.height; ++y) {
        int border_in_row = 0;
        for (int x = 0; x < image.width; ++x) {
            Image::Rgb p = image.at(x, y);
            amber_count += p == amber;
            green_count += p == green;
            grey_count += p == grey;
            if (p == amber || p == green || p == grey) {
                dot_y = y;
            }
            border_in_row += p == border;
        }
        if (border_in_row > image.width / 2 && rule_y < 0) {
            rule_y = y;
        }
    }
    view.amber = amber_count >= 20;
    view.green = green_count >= 20;
    view.grey = grey_count >= 20;
    int left = image.width, right = -1, top = image.height, bottom = -1;
    for (int y = rule_y + 3; rule_y >= 0 && y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.at(x, y) == border) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
    }
    view.cancel_shown = right - left > 20 && bottom - top > 10;
    view.cancel_x = (left + right) / 2;
    view.cancel_y = (top + bottom) / 2;
    // The code's glyphs rise well above the placeholder's underscores, over the status line.
    int dark = 0;
    for (int y = std::max(0, dot_y - 70); dot_y >= 0 && y < dot_y - 40; ++y) {
        for (int x = 0; x < image.width; ++x) {
            Image::Rgb p = image.at(x, y);
            dark += p.r + p.g + p.b < 200;
        }
    }
    view.code_shown = dark > 50;
    return view;
}

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.ready()) << "Xvfb did not start";
        ASSERT_FALSE(temp_.path().empty());
        marker_ = "TMPDIR=" + temp_.path().string();
    }

    void TearDown() override {
        program_.kill();
        server_.kill();
        EXPECT_TRUE(eventually([&] { return processes_with(marker_).empty(); }, 15s))
            << "a process of ours is still running";
        for (pid_t left : processes_with(marker_)) {
            ::kill(left, SIGKILL); // only what this test started inherits the marker
        }
    }

    void start_devserver() {
        server_ = Child::spawn(PL_DEVSERVER_EXE,
                               {"--port=8443", "--cert=" PL_TEST_PKI_DIR "/server.pem",
                                "--key=" PL_TEST_PKI_DIR "/server.key"},
                               {}, server_log());
        ASSERT_TRUE(eventually([&] { return server_said("pl-devserver listening on"); }, 10s));
    }

    void start_program() {
        auto env = desktop_.env();
        env["TMPDIR"] = temp_.path().string();
        program_ = Child::spawn(PL_HELPDOCK_EXE, {}, env, temp_.path() / "program.log");
        ASSERT_TRUE(program_.started());
        ASSERT_TRUE(eventually([&] {
            return (window_ = desktop_.find_window(kTitle)).has_value();
        })) << "no window titled "
            << kTitle;
    }

    bool server_said(const std::string& text) {
        return read_file(server_log()).find(text) != std::string::npos;
    }

    fs::path server_log() const { return temp_.path() / "server.log"; }

    PageView page() {
        auto image = desktop_.screenshot(*window_);
        return image ? look_at(*image) : PageView{};
    }

    bool page_shows(bool (*wanted)(const PageView&)) {
        return eventually([&] { return wanted(page()); });
    }

    std::optional<fs::path> work_folder() const {
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            if (entry.path().filename().string().starts_with("pl-helpdock-")) {
                return entry.path();
            }
        }
        return std::nullopt;
    }

    void request_close() { ASSERT_TRUE(desktop_.run({"wmctrl", "-c", kTitle}).has_value()); }

    void click_cancel() {
        PageView view = page();
        ASSERT_TRUE(view.cancel_shown);
        ASSERT_TRUE(desktop_.run({"xdotool", "mousemove", "--window", *window_,
                                  std::to_string(view.cancel_x), std::to_string(view.cancel_y),
                                  "click", "1"}));
    }

    VirtualDesktop desktop_{true};
    ScratchFolder temp_;
    std::string marker_;
    Child server_;
    Child program_;
    std::optional<std::string> window_;
};

inline bool waiting_with_code(const PageView& v) {
    return v.code_shown && v.amber && v.cancel_shown;
}

} // namespace pl::test
