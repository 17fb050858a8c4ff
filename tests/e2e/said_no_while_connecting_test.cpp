// A customer who closes the window or presses Cancel while "Connecting…" shows has said no, and
// so has a system that asks the program to end: however late the start answer comes, no work
// folder is made and no agent started, and the server still hears that the session is over.
#include <csignal>
#include <thread>

#include "folder_watch.hpp"
#include "program_window.hpp"

namespace pl::test {
namespace {

constexpr auto kStartHeld = 2500ms;
constexpr auto kSayNoAfter = 500ms;

enum class Refusal { CloseRequest, CancelClick, EndSignal };

std::string name_of(Refusal refusal) {
    switch (refusal) {
    case Refusal::CloseRequest:
        return "CloseRequest";
    case Refusal::CancelClick:
        return "CancelClick";
    case Refusal::EndSignal:
        return "EndSignal";
    }
    return "Unknown";
}

void PrintTo(Refusal refusal, std::ostream* os) {
    *os << name_of(refusal);
}

bool connecting(const PageView& v) {
    return v.amber && !v.code_shown && v.cancel_shown;
}

class SaidNoWhileConnecting : public ProgramWindow, public testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override {
        ProgramWindow::SetUp();
        server_.delay_start(kStartHeld);
    }

    bool end_requested() const { return server_.end_requested(); }

    SupportServer server_;
};

TEST_P(SaidNoWhileConnecting, NoWorkFolderEverAppearsAndTheServerIsTold) {
    FolderWatch watch(temp_.path());
    ASSERT_TRUE(watch.watching());
    start_program();
    ASSERT_TRUE(server_.https().wait_for_requests(1, 10s));
    const auto asked = Clock::now();
    ASSERT_TRUE(page_shows(connecting)) << "\"Connecting…\" with Cancel never showed";
    std::this_thread::sleep_until(asked + kSayNoAfter);
    // Only meaningful while the answer is still held.
    ASSERT_LT(Clock::now() - asked, kStartHeld - 500ms) << "the window came too late";

    if (GetParam() == Refusal::CloseRequest) {
        request_close();
        EXPECT_EQ(program_.wait_exit(20s), 0);
        EXPECT_TRUE(end_requested()) << "the server was not told";
    } else if (GetParam() == Refusal::EndSignal) {
        ASSERT_TRUE(program_.signal(SIGTERM));
        EXPECT_EQ(program_.wait_signal(20s), SIGTERM);
        EXPECT_TRUE(end_requested()) << "the server was not told";
    } else {
        click_cancel();
        EXPECT_TRUE(eventually([&] { return end_requested(); })) << "the server was not told";
        EXPECT_TRUE(page_shows([](const PageView& v) { return v.grey && !v.cancel_shown; }))
            << "\"Session ended\" never showed";
        request_close();
        EXPECT_EQ(program_.wait_exit(20s), 0);
    }
    EXPECT_FALSE(watch.any_appeared_starting_with("pl-helpdock-"))
        << "a work folder was made after the customer said no";
    EXPECT_FALSE(runs_from(temp_.path())) << "an agent runs";
}

INSTANTIATE_TEST_SUITE_P(Refusal, SaidNoWhileConnecting,
                         testing::Values(Refusal::CloseRequest, Refusal::CancelClick,
                                         Refusal::EndSignal),
                         [](const auto& row) { return name_of(row.param); });

} // namespace
} // namespace pl::test
