/*
 * Runs the real program against a local HTTPS server inside a virtual desktop and gives tests a
 * way to drive it and read its window. Each test gets a scratch folder set as the program's
 * TMPDIR, and the text "TMPDIR=<folder>" is the marker that later finds every process the test
 * started. A test needs a server on the build's port before start_program, either start_devserver
 * or a SupportServer of its own. start_program stores the window id that page, click_cancel and
 * the xdotool calls use. TearDown kills the program and the dev server, then kills any marked
 * process still alive.
 */
#pragma once

// The real program (development build) in a real window against a local support server: the
// fixture and helpers the window tests share.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "https_server.hpp"
#include "page_view.hpp"
#include "scratch_folder.hpp"

namespace pl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window is found by this exact title, and wmctrl closes it by the same title.
constexpr char kTitle[] = "Pelloran Remote Support";
// Exact text the tests search for in the dev server's log as proof that the end request reached it
// and was answered with 204.
constexpr char kEndLogged[] = "POST /api/agent/attended/end -> 204";

// Reads the whole file; a missing or unreadable file gives an empty string, so callers just see no
// match.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every process whose environment names `marker` (our children inherit it).
inline std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Skips non-numeric entries such as "self" and the test's own pid, so only other processes
        // are counted.
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(name) == ::getpid()) {
            continue;
        }
        // A process that has exited or whose environ cannot be read gives empty text and is
        // skipped.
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
        // The error_code form means unreadable or vanished exe links are skipped rather than
        // thrown.
        std::error_code ec;
        fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.string().starts_with(folder.string())) {
            return true;
        }
    }
    return false;
}

// A support server of the test's own on the build's port: a session that starts at once and
// waits for its technician, with switches for trouble mid-session.
class SupportServer {
public:
    SupportServer() : https_(pki::trusted_server(), PL_SERVER_PORT) {
        https_.set_handler([this](const Request& request) { return answer(request); });
    }

    // Before the first request only: the handler reads it on the server's thread.
    void delay_start(std::chrono::milliseconds delay) { start_delay_ = delay; }
    // These two flags are atomic because tests set them while the handler reads them on the
    // server's thread.
    void hang_end_request() { end_hangs_ = true; }
    void hang_every_request() { silent_ = true; }

    // Counts a request the moment it is recorded, so this is true even when the end request is
    // held and never answered.
    bool end_requested() const {
        auto requests = https_.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const Request& r) { return r.target.ends_with("/end"); });
    }

    HttpsServer& https() { return https_; }

private:
    std::optional<Answer> answer(const Request& request) const {
        // A held request gets NeverAnswer, so it stays in flight in the program; silent_ holds
        // every request, including start.
        const bool hold = silent_ || (end_hangs_ && request.target.ends_with("/end"));
        if (hold) {
            return Answer{.status = 200, .behaviour = Answer::Behaviour::NeverAnswer};
        }
        // start_delay_ holds this answer back, which keeps the page on "Connecting" for that long.
        if (request.target.ends_with("/start")) {
            return Answer{.status = 200,
                          .body = R"({"sessionId":"t1","code":"482-913","heartbeatToken":"t",)"
                                  R"("expiresAt":"2099-01-01T00:00:00Z"})",
                          .delay = start_delay_};
        }
        // Heartbeats always report waiting, so the session never reaches the connected state.
        if (request.target.ends_with("/heartbeat")) {
            return Answer{.status = 200, .body = R"({"status":"waiting"})"};
        }
        // Everything else, including /end when it is not hung, gets an empty 204.
        return Answer{.status = 204};
    }

    HttpsServer https_;
    std::chrono::milliseconds start_delay_{0};
    std::atomic<bool> end_hangs_{false};
    std::atomic<bool> silent_{false};
};

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.ready()) << "Xvfb did not start";
        ASSERT_FALSE(temp_.path().empty());
        marker_ = "TMPDIR=" + temp_.path().string();
    }

    // The 15s wait is only reported as a failure; survivors are still killed so nothing leaks into
    // later tests.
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
                               {"--port=" + std::to_string(PL_SERVER_PORT),
                                "--cert=" PL_TEST_PKI_DIR "/server.pem",
                                "--key=" PL_TEST_PKI_DIR "/server.key"},
                               {}, server_log());
        // Waits until the dev server has written its listening line to server_log.
        ASSERT_TRUE(eventually([&] { return server_said("pl-devserver listening on"); }, 10s));
    }

    // The program's environment: this desktop, and the test's own temporary and user folders.
    std::map<std::string, std::string> program_env() const {
        auto env = desktop_.env();
        // This puts the program's work folder inside temp_, where work_folder looks, and makes its
        // children carry the marker.
        env["TMPDIR"] = temp_.path().string();
        env["XDG_CACHE_HOME"] = user_cache().string();
        env["XDG_DATA_HOME"] = user_data().string();
        return env;
    }

    void start_program() {
        program_ = Child::spawn(PL_HELPDOCK_EXE, {}, program_env(), temp_.path() / "program.log");
        ASSERT_TRUE(program_.started());
        // window_ is assigned inside the poll, so on success it holds the id that page and
        // click_cancel depend on.
        ASSERT_TRUE(eventually([&] {
            return (window_ = desktop_.find_window(kTitle)).has_value();
        })) << "no window titled "
            << kTitle;
    }

    bool server_said(const std::string& text) {
        return read_file(server_log()).find(text) != std::string::npos;
    }

    fs::path server_log() const { return temp_.path() / "server.log"; }
    // Where the web view would keep its cache and its data; the program's are ephemeral.
    fs::path user_cache() const { return temp_.path() / "user-cache"; }
    fs::path user_data() const { return temp_.path() / "user-data"; }

    PageView page() {
        auto image = desktop_.screenshot(*window_);
        // A failed screenshot gives a PageView with every flag false, so page_shows simply polls
        // again.
        return image ? look_at(*image) : PageView{};
    }

    bool page_shows(bool (*wanted)(const PageView&)) {
        // Captureless lambdas convert to this function pointer; polling uses eventually's default
        // timeout.
        return eventually([&] { return wanted(page()); });
    }

    std::optional<fs::path> work_folder() const {
        // Returns the first entry named pl-helpdock-…, or nothing before the session has made its
        // folder.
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
        // Clicks the centre of the bordered box that look_at found below the page's rule.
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
