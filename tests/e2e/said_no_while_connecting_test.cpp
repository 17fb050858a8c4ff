// A customer who closes the window or presses Cancel while "Connecting…" shows has said no:
// however late the start answer comes, no work folder is made and no agent started, and the
// server still hears that the session is over.
#include <memory>
#include <thread>

#include "folder_watch.hpp"
#include "program_window.hpp"

namespace pl::test {
namespace {

constexpr auto kStartHeld = 2500ms;
constexpr auto kSayNoAfter = 500ms;

enum class Refusal { CloseRequest, CancelClick };

std::string name_of(Refusal refusal) {
    return refusal == Refusal::CloseRequest ? "CloseRequest" : "CancelClick";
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
        https_ = std::make_unique<HttpsServer>(pki::trusted_server(), PL_SERVER_PORT);
        https_->set_handler([](const Request& request) -> std::optional<Answer> {
            if (request.target.ends_with("/start")) {
                return Answer{.status = 200,
                              .body = R"({"sessionId":"no1","code":"482-913",)"
                                      R"("heartbeatToken":"t","expiresAt":"2099-01-01T00:00:00Z"})",
                              .delay = kStartHeld};
            }
            if (request.target.ends_with("/heartbeat")) {
                return Answer{.status = 200, .body = R"({"status":"waiting","cancelled":false})"};
            }
            return Answer{.status = 204};
        });
    }

    bool end_requested() const {
        for (const Request& request : https_->requests()) {
            if (request.target.ends_with("/end")) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<HttpsServer> https_;
};

TEST_P(SaidNoWhileConnecting, NoWorkFolderEverAppearsAndTheServerIsTold) {
    FolderWatch watch(temp_.path());
    ASSERT_TRUE(watch.watching());
    start_program();
    ASSERT_TRUE(https_->wait_for_requests(1, 10s));
    const auto asked = Clock::now();
    ASSERT_TRUE(page_shows(connecting)) << "\"Connecting…\" with Cancel never showed";
    std::this_thread::sleep_until(asked + kSayNoAfter);
    // Only meaningful while the answer is still held.
    ASSERT_LT(Clock::now() - asked, kStartHeld - 500ms) << "the window came too late";

    if (GetParam() == Refusal::CloseRequest) {
        request_close();
        EXPECT_EQ(program_.wait_exit(20s), 0);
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
                         testing::Values(Refusal::CloseRequest, Refusal::CancelClick),
                         [](const auto& row) { return name_of(row.param); });

} // namespace
} // namespace pl::test
