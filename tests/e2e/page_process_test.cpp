// The page's web process can end under the window (a crash, the memory limit, a kill). The
// window then loads its page again, which shows where the session stands and whose Cancel
// works; a page that keeps losing its process is left as it is, and the close still cleans up.
#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

#include "proc_tree.hpp"
#include "program_window.hpp"
#include "shell/page_reloads.hpp"

namespace pl::test {
namespace {

using shell::detail::PageReloads;

class PageProcess : public ProgramWindow {
protected:
    void start_session() {
        https_ = std::make_unique<HttpsServer>(pki::trusted_server(), PL_SERVER_PORT);
        https_->set_handler([this](const Request& request) { return answer(request); });
        start_program();
        ASSERT_TRUE(page_shows(waiting_with_code));
        PageView view = page();
        cancel_x_ = view.cancel_x;
        cancel_y_ = view.cancel_y;
        folder_ = work_folder();
        ASSERT_TRUE(folder_) << "no work folder";
        ASSERT_TRUE(eventually([&] { return runs_from(*folder_); })) << "the agent is not running";
        ASSERT_TRUE(eventually([&] { return (page_process_ = only_web_process()).has_value(); }))
            << "not exactly one web process runs the page";
    }

    std::optional<Answer> answer(const Request& request) const {
        if (request.target.ends_with("/start")) {
            return Answer{.status = 200,
                          .body = R"({"sessionId":"t1","code":"482-913","heartbeatToken":"t",)"
                                  R"("expiresAt":"2099-01-01T00:00:00Z"})"};
        }
        if (request.target.ends_with("/heartbeat")) {
            return Answer{.status = 200,
                          .body =
                              technician_ ? R"({"status":"active"})" : R"({"status":"waiting"})"};
        }
        return Answer{.status = 204};
    }

    // The program's WebKitWebProcess children that still run (a killed one has no executable).
    std::vector<pid_t> web_processes() const {
        std::vector<pid_t> found;
        for (pid_t pid : tree_of(program_.pid())) {
            std::error_code ec;
            fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe.filename() == "WebKitWebProcess") {
                found.push_back(pid);
            }
        }
        return found;
    }

    std::optional<pid_t> only_web_process() const {
        auto found = web_processes();
        return found.size() == 1 ? std::optional<pid_t>(found.front()) : std::nullopt;
    }

    void kill_page_process() {
        ASSERT_EQ(::kill(*page_process_, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] {
            auto found = web_processes();
            return std::find(found.begin(), found.end(), *page_process_) == found.end();
        })) << "the killed web process still runs";
    }

    // Another web process runs the page now.
    bool page_process_replaced() {
        auto next = only_web_process();
        if (!next || *next == *page_process_) {
            return false;
        }
        page_process_ = next;
        return true;
    }

    bool point_at(int x, int y) const {
        return desktop_
            .run({"xdotool", "mousemove", "--window", *window_, std::to_string(x),
                  std::to_string(y)})
            .has_value();
    }

    bool cancel_hovered() const {
        const Image::Rgb hover{0xf6, 0xf7, 0xf9}; // the style sheet's button:hover
        auto image = desktop_.screenshot(*window_);
        int count = 0;
        for (int y = 0; image && y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                count += image->at(x, y) == hover;
            }
        }
        return count >= 50;
    }

    // A live page follows the pointer: Cancel takes its hover colour under it, which the
    // frame a dead page leaves behind never does.
    bool page_is_live() {
        int nudge = 2;
        return eventually([&] {
            nudge = -nudge;
            return point_at(cancel_x_ + nudge, cancel_y_) && cancel_hovered();
        });
    }

    bool pointer_off_cancel() {
        return point_at(5, 5) && eventually([&] { return !cancel_hovered(); });
    }

    std::size_t heartbeats() const {
        std::size_t count = 0;
        for (const Request& request : https_->requests()) {
            count += request.target.ends_with("/heartbeat");
        }
        return count;
    }

    bool end_requested() const {
        for (const Request& request : https_->requests()) {
            if (request.target.ends_with("/end")) {
                return true;
            }
        }
        return false;
    }

    bool nothing_left() const { return !runs_from(*folder_) && !fs::exists(*folder_); }

    std::unique_ptr<HttpsServer> https_;
    std::optional<fs::path> folder_;
    std::optional<pid_t> page_process_;
    int cancel_x_ = 0;
    int cancel_y_ = 0;
    std::atomic<bool> technician_{false};
};

TEST_F(PageProcess, KilledPageComesBackWithTheCurrentStateAndCancelWorks) {
    start_session();
    // The page is held while the technician connects, so the connected state is sent to a
    // page that never shows it: only the reloaded page, told where things stand, can.
    ASSERT_EQ(::kill(*page_process_, SIGSTOP), 0);
    std::size_t before = heartbeats();
    technician_ = true;
    // The heartbeat after the "active" one: by then the session has sent the connected state.
    ASSERT_TRUE(eventually([&] { return heartbeats() >= before + 2; }));
    kill_page_process();

    EXPECT_TRUE(eventually([&] { return page_process_replaced(); })) << "the page was not loaded";
    ASSERT_TRUE(page_shows([](const PageView& v) { return v.green && v.code_shown; }))
        << "the page did not come back showing the connected state and the code";
    EXPECT_TRUE(runs_from(*folder_)) << "the session did not run on";

    click_cancel();

    EXPECT_TRUE(eventually([&] { return end_requested(); })) << "Cancel sent no end request";
    EXPECT_TRUE(eventually([&] { return nothing_left(); }))
        << "the agent or its folder is still there";
    EXPECT_TRUE(page_shows([](const PageView& v) { return v.grey && !v.cancel_shown; }))
        << "\"Session ended\" never showed";
    request_close();
    EXPECT_EQ(program_.wait_exit(20s), 0);
}

TEST_F(PageProcess, ReloadsAreBoundedAndTheCloseStillCleansUp) {
    start_session();
    // A web process killed before it has reported to WebKit takes the program down with it
    // (WebKit's own "readPIDFromPeer" abort): each kill waits for a live page.
    auto first_kill = Clock::now();
    for (int reload = 1; reload <= PageReloads::kLimit; ++reload) {
        ASSERT_TRUE(pointer_off_cancel());
        kill_page_process();
        ASSERT_TRUE(eventually([&] { return page_process_replaced(); }))
            << "reload " << reload << " did not happen";
        ASSERT_TRUE(page_is_live()) << "the page of reload " << reload << " is not live";
        ASSERT_TRUE(page_shows(waiting_with_code)) << "after reload " << reload;
    }

    ASSERT_TRUE(pointer_off_cancel());
    // Otherwise the first reload would have left the span before the next death.
    ASSERT_LT(Clock::now() - first_kill, PageReloads::kSpan - 10s) << "too slow to test the bound";
    kill_page_process();

    EXPECT_FALSE(eventually([&] { return !web_processes().empty(); }, 5s))
        << "the page was loaded again beyond the bound";
    EXPECT_FALSE(program_.wait_exit(100ms).has_value()) << "the window did not stay";
    EXPECT_TRUE(runs_from(*folder_)) << "the session did not run on";
    request_close();
    EXPECT_EQ(program_.wait_exit(20s), 0);
    EXPECT_TRUE(end_requested()) << "the close sent no end request";
    EXPECT_TRUE(nothing_left()) << "the agent or its folder outlived the program";
}

} // namespace
} // namespace pl::test
