// The shell in a real window: the page bridge's invoke and listen, the permission decision,
// navigation refused outside the program's pages, a close request ending the process;
// malformed page messages, reloads and the browser menu; the page's post function.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop.hpp"

namespace pl::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> reports(const fs::path& log) {
    std::ifstream in(log);
    std::map<std::string, std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            found[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return found;
}

constexpr char kTitle[] = "Pelloran Remote Support";

class ProbeWindow : public ::testing::Test {
protected:
    // Shows `page` and waits for its report `last`.
    void run_probe(const std::string& page, const std::string& last,
                   std::chrono::seconds limit = 30s) {
        ASSERT_TRUE(desktop_.ready());
        log_ = fs::temp_directory_path() / ("pl-bridge-probe-" + std::to_string(::getpid()));
        fs::remove(log_);
        probe_ = Child::spawn(PL_BRIDGE_PROBE_EXE, {page}, desktop_.env(), log_);
        ASSERT_TRUE(probe_.started());
        bool gone = false;
        ASSERT_TRUE(eventually(
            [&] {
                (void)probe_.wait_exit(0ms);
                gone = probe_.pid() < 0;
                return gone || reports(log_).contains(last);
            },
            limit))
            << "the page did not finish; it reported:\n"
            << dump();
        ASSERT_FALSE(gone) << "the probe ended before the page reported " << last
                           << "; it reported:\n"
                           << dump();
        seen_ = reports(log_);
    }
    void TearDown() override { fs::remove(log_); }

    // The program is still there and answers: a close request ends it with status 0.
    void expect_clean_close() {
        ASSERT_TRUE(desktop_.run({"wmctrl", "-c", kTitle}));
        EXPECT_EQ(probe_.wait_exit(15s), 0);
    }

    std::string dump() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    VirtualDesktop desktop_{true};
    fs::path log_;
    Child probe_;
    std::map<std::string, std::string> seen_;
};

class BridgeProbe : public ProbeWindow {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(run_probe("index.html", "stayed")); }
};

TEST_F(BridgeProbe, InvokeResolvesWithTheResultOrRejectsWithTheErrorText) {
    struct Case {
        const char* report;
        const char* expected;
    };
    for (const Case& c : {
             Case{"unknown", R"({"rejected":"Command nope not found"})"},
             Case{"refused",
                  R"({"rejected":"Command plugin:window|set_title not allowed by ACL"})"},
             Case{"echo", "{\"resolved\":{\"a\":1,\"text\":\"<b>\u2026</b>\"}}"},
         }) {
        EXPECT_EQ(seen_[c.report], c.expected) << c.report;
    }
}

TEST_F(BridgeProbe, ListenReceivesEachEventOnceUntilUnlistened) {
    EXPECT_EQ(seen_["events"], R"([{"event":"probe-event","payload":{"n":0}},)"
                               R"({"event":"probe-event","payload":{"n":1}}])");
    EXPECT_EQ(seen_["has-id"], "true");
    EXPECT_EQ(seen_["after-unlisten"], "0");
}

TEST_F(BridgeProbe, PageFilesAreServedByTypeWithoutAPolicyAndUnknownPathsFail) {
    EXPECT_EQ(seen_["served"], R"([{"type":"text/javascript","csp":null},)"
                               R"({"type":"text/html","csp":null},"failed"])");
}

TEST_F(BridgeProbe, NavigationAwayFromTheProgramsPagesIsRefused) {
    EXPECT_EQ(seen_["stayed"], R"("app://main/index.html")");
}

TEST_F(BridgeProbe, CloseRequestReachesTheHookAndEndsTheProcessWithZero) {
    // Only the page files are the probe's; the window is the program's own.
    ASSERT_TRUE(desktop_.run({"wmctrl", "-c", kTitle}));
    EXPECT_EQ(probe_.wait_exit(15s), 0);
    EXPECT_EQ(reports(log_)["close-requested"], "main");
    EXPECT_EQ(reports(log_)["exit-status"], "0");
}

// A failure of the shell's own after it has started ends the process with 101, and the
// program is told first, so that it can stop what it has started.
TEST_F(ProbeWindow, AFailingSetupHookEndsWith101AfterTellingTheProgram) {
    ASSERT_TRUE(desktop_.ready());
    log_ = fs::temp_directory_path() / ("pl-bridge-probe-" + std::to_string(::getpid()));
    fs::remove(log_);
    probe_ = Child::spawn(PL_BRIDGE_PROBE_EXE, {"setup-fails"}, desktop_.env(), log_);
    EXPECT_EQ(probe_.wait_exit(15s), 101);
    EXPECT_NE(dump().find("setup hook failed: refused by the probe\n"), std::string::npos)
        << dump();
    EXPECT_EQ(reports(log_)["exit-status"], "101");
}

// Its Back, Forward, Stop and Reload have no place in the program's window.
TEST_F(BridgeProbe, RightClickOpensNoBrowserMenu) {
    auto window = desktop_.find_window(kTitle);
    ASSERT_TRUE(window);
    ASSERT_TRUE(
        desktop_.run({"xdotool", "mousemove", "--window", *window, "200", "200", "click", "3"}));
    ASSERT_TRUE(eventually([&] { return reports(log_).contains("contextmenu"); }, 10s))
        << "the right click did not reach the page";
    // The menu would follow the page's event at once.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(reports(log_).contains("menu-shown"));
}

TEST_F(ProbeWindow, MalformedPageMessagesAreRefusedAndTheProgramCarriesOn) {
    ASSERT_NO_FATAL_FAILURE(run_probe("messages.html", "messages-done"));
    struct Case {
        const char* report;
        const char* expected;
    };
    for (const Case& c : {
             Case{"deep", R"({"rejected":"page message larger than 65536 bytes"})"},
             Case{"too-deep", R"({"rejected":"page message nested deeper than 32 levels"})"},
             Case{"too-large", R"({"rejected":"page message larger than 65536 bytes"})"},
             Case{"args-array", R"({"rejected":"command arguments are not a JSON object"})"},
             Case{"args-null", R"({"rejected":"command arguments are not a JSON object"})"},
             Case{"not-json", R"({"rejected":"page message is not JSON"})"},
             Case{"after", R"({"resolved":{"still":"here"}})"},
         }) {
        EXPECT_EQ(seen_[c.report], c.expected) << c.report;
    }
    expect_clean_close();
}

// The program's post function is there before the page's first script, and nothing the page
// does replaces it or the channel beneath it.
TEST_F(ProbeWindow, ThePostFunctionPrecedesThePageAndCannotBeReplaced) {
    ASSERT_NO_FATAL_FAILURE(run_probe("post.html", "post-done"));
    struct Case {
        const char* report;
        const char* expected;
    };
    for (const Case& c : {
             Case{"first-script", R"({"type":"function","writable":false,"configurable":false})"},
             Case{"attempts",
                  R"({"assign":"kept","define":"kept","getter":"kept","delete":"kept"})"},
             Case{"call", R"({"resolved":{"reached":true}})"},
             Case{"fake-calls", "0"},
         }) {
        EXPECT_EQ(seen_[c.report], c.expected) << c.report;
    }
    expect_clean_close();
}

TEST_F(ProbeWindow, AReloadedPageGetsEachEventOnce) {
    ASSERT_NO_FATAL_FAILURE(run_probe("reload.html", "load-1"));
    EXPECT_EQ(seen_["load-0"], R"([{"n":0},{"n":1}])");
    EXPECT_EQ(seen_["load-1"], R"([{"n":0},{"n":1}])")
        << "the first page's listener is still there";
}

// The program's status page and page forwarder; the web view reloaded during the session
// and after it.
TEST_F(ProbeWindow, AReloadedStatusPageShowsWhereTheSessionStands) {
    ASSERT_NO_FATAL_FAILURE(run_probe("status.html", "done", 60s));
    const std::string waiting = "{\"cancel\":\"inline-block\",\"code\":\"4 8 2 9 1 3\","
                                "\"dot\":\"amber\",\"status\":\"Waiting for technician\u2026\"}";
    const std::string ended = R"({"cancel":"none","code":"_ _ _ _ _ _","dot":"grey",)"
                              R"("status":"Session ended"})";
    struct Case {
        const char* report;
        const std::string& expected;
    };
    for (const Case& c : {
             Case{"shown", waiting},
             Case{"after-reload", waiting},
             Case{"ended", ended},
             Case{"after-ended-reload", ended},
         }) {
        EXPECT_EQ(seen_[c.report], c.expected) << c.report;
    }
    expect_clean_close();
}

} // namespace
} // namespace pl::test
