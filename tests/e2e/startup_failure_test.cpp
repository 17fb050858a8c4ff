// The start-up's failures, in the real program: each ends the process with its line and
// status 101, whatever the session is doing at that moment, and leaves no agent and no folder.
#include <map>

#include "program_window.hpp"

namespace pl::test {
namespace {

constexpr char kShellFailed[] = "building the window shell failed: cannot open a display: ";
constexpr char kConfigurationFailed[] = "creating the shell's generated configuration failed\n";

const char kStartBody[] = R"({"sessionId":"f1","code":"482-913","heartbeatToken":"t",)"
                          R"("expiresAt":"2099-01-01T00:00:00Z"})";

class StartupFailure : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

    void TearDown() override {
        const std::string marker = "TMPDIR=" + temp_.path().string();
        EXPECT_TRUE(processes_with(marker).empty()) << "a process of ours is still running";
        for (pid_t left : processes_with(marker)) {
            ::kill(left, SIGKILL); // only what this test started inherits the marker
        }
    }

    // The program's status (nothing if it died of a signal or hung) and what it wrote.
    std::pair<std::optional<int>, std::string> run(std::map<std::string, std::string> env) {
        env["TMPDIR"] = temp_.path().string();
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        env["WAYLAND_DISPLAY"] = "";
        env["GDK_BACKEND"] = "x11";
        env.try_emplace("DISPLAY", "");
        fs::path log = temp_.path() / "program.log";
        fs::remove(log);
        Child program = Child::spawn(PL_HELPDOCK_EXE, {}, env, log);
        std::optional<int> status = program.wait_exit(30s);
        return {status, read_file(log)};
    }

    bool agent_running() const { return runs_from(temp_.path()); }

    std::vector<std::string> folders_left() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            if (entry.path().filename().string().starts_with("pl-helpdock-")) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    ScratchFolder temp_;
};

// A start request in flight while the start-up fails: the session's threads are busy in it.
TEST_F(StartupFailure, EachFailureEndsWith101WhileARequestIsInFlight) {
    HttpsServer server(pki::trusted_server(), PL_SERVER_PORT);
    server.set_default_answer({.status = 200, .body = kStartBody, .delay = 20s});
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string ends_with;
        int runs;
    };
    const std::string configuration_fault = "configuration fault for a test\n";
    const Case cases[] = {
        {"no display", {}, std::string(kShellFailed) + "\n", 20},
        {"an unreachable display", {{"DISPLAY", ":87"}}, std::string(kShellFailed) + ":87\n", 5},
        {"the configuration thread refused",
         {{"PL_TEST_STARTUP_FAULT", "thread"}},
         "unable to create thread with 8MiB stack: ",
         3},
        {"an exception on the configuration thread",
         {{"PL_TEST_STARTUP_FAULT", "throw"}},
         "the configuration thread ended by an unrecoverable error: " + configuration_fault +
             kConfigurationFailed,
         3},
        {"the configuration fails",
         {{"PL_TEST_STARTUP_FAULT", "configuration"}},
         "building the shell configuration failed: " + configuration_fault + kConfigurationFailed,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.runs; ++i) {
            auto env = c.env;
            // Long enough for the start request to be under way when the failure comes.
            env["PL_TEST_SLOW_CONFIGURATION_MS"] = "1000";
            std::size_t before = server.requests().size();
            auto [status, output] = run(env);
            EXPECT_EQ(status, 101) << "run " << i << ":\n" << output;
            if (c.ends_with.ends_with('\n')) {
                EXPECT_TRUE(output.ends_with(c.ends_with)) << output;
            } else {
                EXPECT_NE(output.find(c.ends_with), std::string::npos) << output;
            }
            EXPECT_GT(server.requests().size(), before) << "no request was in flight";
        }
    }
}

// The start is answered at once and the agent started before the shell fails: the exit stops
// the agent and removes its folder.
TEST_F(StartupFailure, LateFailureStopsTheStartedAgentAndRemovesItsFolder) {
    HttpsServer server(pki::trusted_server(), PL_SERVER_PORT);
    server.set_handler([](const Request& request) -> std::optional<Answer> {
        if (request.target.ends_with("/start")) {
            return Answer{.status = 200, .body = kStartBody};
        }
        return Answer{.status = 200, .body = R"({"status":"waiting"})"};
    });
    bool agent_seen = false;
    std::thread watcher([&] { agent_seen = eventually([&] { return agent_running(); }, 8s); });
    auto [status, output] = run({{"PL_TEST_SLOW_CONFIGURATION_MS", "3000"}});
    watcher.join();
    EXPECT_TRUE(agent_seen) << "the agent never ran, so nothing was tested";
    EXPECT_EQ(status, 101) << output;
    EXPECT_TRUE(output.ends_with(std::string(kShellFailed) + "\n")) << output;
    EXPECT_FALSE(agent_running()) << "the agent outlived the program";
    EXPECT_TRUE(folders_left().empty()) << folders_left().front();
}

} // namespace
} // namespace pl::test
