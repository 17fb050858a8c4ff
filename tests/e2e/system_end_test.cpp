// Ended by the system rather than by the customer: a signal asks the program to end, or the
// display goes away. Either way the session ends as after a close (the server is told, the
// agent stopped, its folder removed) before the process ends.
#include <csignal>
#include <cstring>

#include "program_window.hpp"

namespace pl::test {
namespace {

// The closing window's wait for the session, then the exit's own stop of the agent.
constexpr auto kCloseBound = 4s + 3s;
// Scheduling, process start-up and screenshots on a loaded machine.
constexpr auto kSlack = 3s;

class SystemEnd : public ProgramWindow {
protected:
    // A session showing its code, with its agent running.
    void start_session() {
        start_devserver();
        start_program();
        ASSERT_TRUE(page_shows(waiting_with_code));
        wait_for_agent();
    }

    void wait_for_agent() {
        ASSERT_TRUE(eventually([&] { return (folder_ = work_folder()) && runs_from(*folder_); }))
            << "the agent is not running";
    }

    bool nothing_left() const { return !runs_from(*folder_) && !fs::exists(*folder_); }

    std::string program_said() const { return read_file(temp_.path() / "program.log"); }

    std::optional<fs::path> folder_;
};

class EndSignal : public SystemEnd, public testing::WithParamInterface<int> {};

TEST_P(EndSignal, MidSessionEndsTheSessionAsACloseWouldThenDiesOfTheSignal) {
    start_session();
    ASSERT_TRUE(program_.signal(GetParam()));
    EXPECT_EQ(program_.wait_signal(kCloseBound + kSlack), GetParam());
    // Already so when the process has gone, not some time later.
    EXPECT_TRUE(server_said(kEndLogged)) << "the server was not told";
    EXPECT_TRUE(nothing_left()) << "the agent or its folder outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Polite, EndSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& param_info) {
                             return std::string(sigabbrev_np(param_info.param));
                         });

// The configuration is slow to build, so the session has its agent before any window exists.
TEST_F(SystemEnd, SignalBeforeTheWindowExistsStillEndsTheSession) {
    start_devserver();
    auto env = program_env();
    env["PL_TEST_SLOW_CONFIGURATION_MS"] = "4000";
    program_ = Child::spawn(PL_HELPDOCK_EXE, {}, env, temp_.path() / "program.log");
    wait_for_agent();
    ASSERT_FALSE(desktop_.find_window(kTitle)) << "the window came too early for this test";
    ASSERT_TRUE(program_.signal(SIGTERM));
    EXPECT_EQ(program_.wait_signal(4s + kCloseBound + kSlack), SIGTERM);
    EXPECT_TRUE(server_said(kEndLogged)) << "the server was not told";
    EXPECT_TRUE(nothing_left()) << "the agent or its folder outlived the program";
}

// Signals keep coming while the end request hangs: none cuts the clean-up short.
TEST_F(SystemEnd, FurtherSignalsDuringTheCleanUpLeaveNothingRunning) {
    SupportServer server;
    server.hang_end_request();
    start_program();
    ASSERT_TRUE(page_shows(waiting_with_code));
    wait_for_agent();
    ASSERT_TRUE(program_.signal(SIGTERM));
    ASSERT_TRUE(eventually([&] { return server.end_requested(); }, 5s));
    for (int again : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_TRUE(program_.signal(again)) << "the program ended before its clean-up";
    }
    EXPECT_EQ(program_.wait_signal(kCloseBound + kSlack), SIGTERM);
    EXPECT_TRUE(nothing_left()) << "the agent or its folder outlived the program";
}

TEST_F(SystemEnd, LostDisplayEndsTheSessionWithItsLineAndStatus1) {
    start_session();
    desktop_.kill_display();
    EXPECT_EQ(program_.wait_exit(kCloseBound + kSlack), 1);
    EXPECT_NE(program_said().find("lost the connection to the display: :"), std::string::npos)
        << program_said();
    EXPECT_TRUE(server_said(kEndLogged)) << "the server was not told";
    EXPECT_TRUE(nothing_left()) << "the agent or its folder outlived the program";
}

} // namespace
} // namespace pl::test
