// The shell in a real window: the page bridge's invoke and listen, the permission decision,
// navigation refused outside the program's pages, a close request ending the process.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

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

class BridgeProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.ready());
        log_ = fs::temp_directory_path() / ("pl-bridge-probe-" + std::to_string(::getpid()));
        fs::remove(log_);
        probe_ = Child::spawn(PL_BRIDGE_PROBE_EXE, {}, desktop_.env(), log_);
        ASSERT_TRUE(probe_.started());
        ASSERT_TRUE(eventually([&] { return reports(log_).contains("stayed"); }, 30s))
            << "the page did not finish; it reported:\n"
            << dump();
        seen_ = reports(log_);
    }
    void TearDown() override { fs::remove(log_); }

    std::string dump() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    VirtualDesktop desktop_{true};
    fs::path log_;
    Child probe_;
    std::map<std::string, std::string> seen_;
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
    ASSERT_TRUE(desktop_.run({"wmctrl", "-c", "Pelloran Remote Support"}));
    EXPECT_EQ(probe_.wait_exit(15s), 0);
    EXPECT_EQ(reports(log_)["close-requested"], "main");
}

} // namespace
} // namespace pl::test
