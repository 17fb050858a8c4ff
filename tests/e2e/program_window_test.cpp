// The real program (development build) in a real window against a local support server.
#include "program_window.hpp"

namespace pl::test {
namespace {

namespace fs = std::filesystem;

TEST_F(ProgramWindow, IsTitledFixedInSizeAndShowsTheCode) {
    start_devserver();
    start_program();
    auto geometry = desktop_.run({"xdotool", "getwindowgeometry", *window_});
    ASSERT_TRUE(geometry);
    EXPECT_NE(geometry->find("Geometry: 460x360"), std::string::npos) << *geometry;
    auto hints = desktop_.run({"xprop", "-id", *window_, "WM_NORMAL_HINTS"});
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("minimum size: 460 by 360"), std::string::npos) << *hints;
    EXPECT_NE(hints->find("maximum size: 460 by 360"), std::string::npos) << *hints;
    EXPECT_TRUE(page_shows(waiting_with_code));
    EXPECT_TRUE(page_shows([](const PageView& v) { return v.code_shown && v.green; }))
        << "the technician's connection never showed";
    request_close();
    // A graceful close must end the process with status 0 within 20s.
    EXPECT_EQ(program_.wait_exit(20s), 0);
}

TEST_F(ProgramWindow, CancelClickEndsTheSessionAndCleansUp) {
    start_devserver();
    start_program();
    ASSERT_TRUE(page_shows(waiting_with_code));
    // The work folder exists only once the session has started, and the agent's executable runs
    // from inside it.
    auto folder = work_folder();
    ASSERT_TRUE(folder) << "no work folder";
    ASSERT_TRUE(eventually([&] { return runs_from(*folder); })) << "the agent is not running";

    click_cancel();

    // After the click, the dev server must log the answered end request, the agent must stop and
    // the folder must go.
    EXPECT_TRUE(eventually([&] { return server_said(kEndLogged); }));
    EXPECT_TRUE(eventually([&] { return !runs_from(*folder); })) << "the agent still runs";
    EXPECT_TRUE(eventually([&] { return !fs::exists(*folder); })) << "the folder is left";
    // "Session ended" is read as a grey dot, with no code, no Cancel button and no amber.
    EXPECT_TRUE(page_shows([](const PageView& v) {
        return v.grey && !v.code_shown && !v.cancel_shown && !v.amber;
    })) << "\"Session ended\" with Cancel hidden never showed";

    // The window stays until closed; then the process ends with status 0.
    EXPECT_FALSE(program_.wait_exit(500ms).has_value());
    request_close();
    EXPECT_EQ(program_.wait_exit(20s), 0);
    // Nor does the web view leave a cache, cookies or storage in the user's folders.
    EXPECT_FALSE(fs::exists(user_cache() / "pl-helpdock"));
    EXPECT_FALSE(fs::exists(user_data() / "pl-helpdock"));
}

TEST_F(ProgramWindow, CloseRequestEndsTheProcessAfterTheEndSequence) {
    start_devserver();
    start_program();
    ASSERT_TRUE(page_shows(waiting_with_code));
    auto folder = work_folder();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(eventually([&] { return runs_from(*folder); }));

    // Unlike the Cancel test, the checks after the exit are immediate, so the end sequence must
    // finish before the process exits.
    request_close();
    EXPECT_EQ(program_.wait_exit(20s), 0);
    // Already done when the process has ended, not some time later.
    EXPECT_TRUE(server_said(kEndLogged));
    EXPECT_FALSE(fs::exists(*folder));
    EXPECT_FALSE(runs_from(*folder));
}

TEST_F(ProgramWindow, SlowStartShowsConnectingFirst) {
    // An in-test server replaces the dev server, so the start answer can be held for 6s.
    HttpsServer server(TlsFiles{PL_TEST_PKI_DIR "/server.pem", PL_TEST_PKI_DIR "/server.key"},
                       PL_SERVER_PORT);
    server.set_handler([](const Request& request) -> std::optional<Answer> {
        if (request.target.ends_with("/start")) {
            return Answer{.status = 200,
                          .body = R"({"sessionId":"slow1","code":"482-913",)"
                                  R"("heartbeatToken":"t","expiresAt":"2099-01-01T00:00:00Z"})",
                          .headers = {{"Content-Type", "application/json"}},
                          .delay = 6s};
        }
        if (request.target.ends_with("/heartbeat")) {
            return Answer{.status = 200,
                          .body = R"({"status":"waiting","cancelled":false})",
                          .headers = {{"Content-Type", "application/json"}}};
        }
        return Answer{.status = 204};
    });
    start_program();
    // Once the first request arrives, the start request is in flight and its answer is held.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    // Well within the answer's delay.
    EXPECT_TRUE(eventually(
        [&] {
            PageView v = page();
            return v.amber && !v.code_shown && v.cancel_shown;
        },
        4s));
    // After the delayed answer arrives, the code and Cancel must both show.
    EXPECT_TRUE(page_shows(waiting_with_code));
    request_close();
    EXPECT_EQ(program_.wait_exit(20s), 0);
}

} // namespace
} // namespace pl::test
