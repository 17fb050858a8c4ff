// However the support server misbehaves mid-session, a closed window and Cancel each end with
// no agent running and no work folder left, within their bounds.
#include <cstdio>
#include <memory>

#include "program_window.hpp"

namespace pl::test {
namespace {

// The end request's bound, the closing window's wait for the session, the agent's stop.
constexpr auto kEndLimit = 3s;
constexpr auto kCloseWait = 4s;
constexpr auto kStopWait = 3s;
constexpr auto kHeartbeatLimit = 10s;
// Scheduling, process start-up and screenshots on a loaded machine.
constexpr auto kSlack = 3s;

// What the server does once the session shows its code.
enum class Trouble {
    EndHangs,       // the end request is read and never answered
    NothingAnswers, // every request is read and never answered, a heartbeat among them
    PortClosed,     // the server is gone: connections are refused
};

std::string name_of(Trouble trouble) {
    switch (trouble) {
    case Trouble::EndHangs:
        return "EndHangs";
    case Trouble::NothingAnswers:
        return "NothingAnswers";
    case Trouble::PortClosed:
        return "PortClosed";
    }
    return "Unknown";
}

void PrintTo(Trouble trouble, std::ostream* os) {
    *os << name_of(trouble);
}

// For the log: the bounds as this run measured them.
void report(const char* what, Clock::duration took) {
    std::printf("[ measured ] %s: %lld ms\n", what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

class TroubledServer : public ProgramWindow, public testing::WithParamInterface<Trouble> {
protected:
    void start_session() {
        server_ = std::make_unique<SupportServer>();
        start_program();
        ASSERT_TRUE(page_shows(waiting_with_code));
        folder_ = work_folder();
        ASSERT_TRUE(folder_) << "no work folder";
        ASSERT_TRUE(eventually([&] { return runs_from(*folder_); })) << "the agent is not running";
    }

    void make_trouble() {
        switch (GetParam()) {
        case Trouble::EndHangs:
            server_->hang_end_request();
            break;
        case Trouble::NothingAnswers:
            server_->hang_every_request();
            break;
        case Trouble::PortClosed:
            server_.reset();
            break;
        }
    }

    bool end_requested() const { return server_ && server_->end_requested(); }

    bool nothing_left() const { return !runs_from(*folder_) && !fs::exists(*folder_); }

    std::unique_ptr<SupportServer> server_;
    std::optional<fs::path> folder_;
};

TEST_P(TroubledServer, ClosedWindowExitsWithinItsBoundAndLeavesNothing) {
    start_session();
    make_trouble();
    if (GetParam() == Trouble::NothingAnswers) {
        // The close comes while a heartbeat is outstanding: the session cannot end in time.
        ASSERT_TRUE(server_->https().wait_for_requests(2, 10s));
    }
    auto closed_at = Clock::now();
    request_close();
    EXPECT_EQ(program_.wait_exit(30s), 0);
    auto took = Clock::now() - closed_at;
    report("close request to exit", took);
    EXPECT_LT(took, kCloseWait + kStopWait + kSlack);
    // Already so when the process has gone, not some time later.
    EXPECT_TRUE(nothing_left()) << "the agent or its folder outlived the program";
    if (GetParam() == Trouble::EndHangs) {
        EXPECT_TRUE(end_requested()) << "the end request was never made";
        EXPECT_GE(took, kEndLimit - 500ms) << "the end request was not given its time";
    }
}

TEST_P(TroubledServer, CancelStopsTheAgentAndRemovesTheFolderWithinItsBound) {
    start_session();
    make_trouble();
    auto cancelled_at = Clock::now();
    click_cancel();
    // At worst a heartbeat runs out, and (with no priority between a command and the ticks
    // that fell due meanwhile) two more after it, then the end request and the agent's stop.
    const auto worst = 3 * kHeartbeatLimit + kEndLimit + kStopWait + kSlack;
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, worst))
        << "the agent or its folder is still there";
    auto took = Clock::now() - cancelled_at;
    report("Cancel to agent stopped and folder removed", took);
    if (GetParam() != Trouble::NothingAnswers) {
        EXPECT_LT(took, kEndLimit + kStopWait + kSlack);
    }
    EXPECT_TRUE(page_shows([](const PageView& v) { return v.grey && !v.cancel_shown; }))
        << "\"Session ended\" never showed";
    EXPECT_FALSE(program_.wait_exit(200ms).has_value()) << "the window went with the session";
    request_close();
    EXPECT_EQ(program_.wait_exit(kCloseWait + kSlack), 0);
}

INSTANTIATE_TEST_SUITE_P(Mid, TroubledServer,
                         testing::Values(Trouble::EndHangs, Trouble::NothingAnswers,
                                         Trouble::PortClosed),
                         [](const auto& param_info) { return name_of(param_info.param); });

} // namespace
} // namespace pl::test
