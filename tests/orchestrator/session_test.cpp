/*
 * Runs the orchestrator's session against a scripted server through SessionRig and checks each
 * run's Outcome: window states, request paths, diagnostics, files written to the work folder,
 * settings file contents and what the base folder holds afterwards. A table of scripts covers
 * commands, heartbeat replies and request failures. Further suites watch the file system and child
 * processes while a session is refused during Connecting, and place obstacles where the work
 * folder goes so that preparation fails. Single tests check the wait after a failed start, the
 * bound on an unanswered end request, a closed or full state queue, and wait_for_command on its
 * own.
 */
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folder_watch.hpp"
#include "orchestrator/session.hpp"
#include "run_coroutine.hpp"
#include "session_rig.hpp"

namespace pl::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eq;
using testing::Matcher;
using testing::StartsWith;

// A leftover work folder made before each run; an Outcome whose last list still names it expects
// the session not to have swept it.
const std::string kStale = "pl-helpdock-old";
const std::vector<std::string> kBothFiles{"meshagent.msh", "meshagent64.exe"};

// Takes the answer by value, so the caller's answer keeps its own delay.
Answer delayed(Answer answer, std::chrono::milliseconds delay) {
    answer.delay = delay;
    return answer;
}

// A walk-in session that ran its agent and ended in full.
Outcome walkin(std::vector<StateUpdate> states, int heartbeats,
               std::vector<Matcher<std::string>> diagnostics = {}) {
    // Both files written, the settings file holding kBootstrap, and an empty last list, so the
    // base folder is expected to hold nothing afterwards, stale folder included.
    return {std::move(states),
            beats_then_end(heartbeats),
            std::move(diagnostics),
            kBothFiles,
            kBootstrap,
            {}};
}

// A command that was waiting when the start answer came: the end request and the ended state,
// with nothing swept, made or started.
Outcome said_no_while_connecting() {
    // Only the start and end paths: no heartbeat goes out, and the stale folder is still expected
    // in the base folder.
    return {{kConnecting, kEnded}, {kStartPath, kEndPath}, {},
            std::nullopt,          std::nullopt,           {kStale}};
}

// A start that failed: offline, nothing swept, made, started or ended.
Outcome offline(Matcher<std::string> line) {
    // Only the start path, so no end request follows a failed start; the given matcher must match
    // the one diagnostic line.
    return {{kConnecting, kOffline}, {kStartPath}, {line}, std::nullopt, std::nullopt, {kStale}};
}

// One table row; name becomes the test's name through the instantiation's name generator, so it
// may hold only letters, digits and underscores.
struct Case {
    std::string name;
    Script script;
    Outcome outcome;
};

// Lets gtest show a failing row by its name instead of dumping its script and outcome.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Heartbeat answers are used in order, one per heartbeat. For example,
// AReplyResetsTheNetworkFailureCount runs two failures, then a reply that resets the count, two
// more failures, then an active reply that connects and resets it again, then three failures in a
// row that end it: nine heartbeats and the giving-up line.
std::vector<Case> scripted_sessions() {
    const auto net = network_failure();
    return {
        {"CancelBeforeTheFirstHeartbeat",
         {.triggers = {on_waiting(Act::Cancel)}},
         walkin({kConnecting, kWaiting, kEnded}, 0)},
        {"WindowClosedBeforeTheFirstHeartbeat",
         {.triggers = {on_waiting(Act::CloseWindow)}},
         walkin({kConnecting, kWaiting, kEnded}, 0)},
        {"CancelledWithActiveWhileWaitingNeverConnects",
         {.heartbeats = {reply("active", true)}},
         walkin({kConnecting, kWaiting, kEnded}, 1)},
        {"OnlyTheExactStatusActiveConnects",
         {.heartbeats = {reply("Active"), reply(" active"), reply("active "), reply("ACTIVE")},
          .triggers = {at_heartbeat(4, Act::Cancel)}},
         walkin({kConnecting, kWaiting, kEnded}, 4)},
        {"ActiveTwiceConnectsOnceAndAnotherStatusStaysConnected",
         {.heartbeats = {reply("waiting"), reply("active"), reply("active"), reply("waiting")},
          .triggers = {at_heartbeat(4, Act::Cancel)}},
         walkin({kConnecting, kWaiting, kConnected, kEnded}, 4)},
        // Ends by itself: a fresh connection for each failure makes these heartbeats slow,
        // and a slow one would put a tick beside a command.
        {"AReplyResetsTheNetworkFailureCount",
         {.heartbeats = {net, net, reply("waiting"), net, net, reply("active"), net, net, net}},
         walkin({kConnecting, kWaiting, kConnected, kEnded}, 9, {Eq(kGivingUp)})},
        {"ThreeNetworkFailuresInARowEndTheSession",
         {.heartbeats = {net, net, net}},
         walkin({kConnecting, kWaiting, kEnded}, 3, {Eq(kGivingUp)})},
        {"ThreeNetworkFailuresWhileConnectedEndTheSession",
         {.heartbeats = {reply("active"), net, net, net}},
         walkin({kConnecting, kWaiting, kConnected, kEnded}, 4, {Eq(kGivingUp)})},
        {"Heartbeat401IsFatalAndTheEndIsStillSent",
         {.heartbeats = {status_answer(401, "nope")}},
         walkin({kConnecting, kWaiting, kEnded}, 1, {Eq(kFatal401)})},
        {"Heartbeat401AfterNetworkFailuresIsFatalAtOnce",
         {.heartbeats = {net, net, status_answer(401, "")}},
         walkin({kConnecting, kWaiting, kEnded}, 3, {Eq(kFatal401)})},
        {"HeartbeatStatusErrorEndsTheSession",
         {.heartbeats = {reply("active"), status_answer(500, "oops")}},
         walkin({kConnecting, kWaiting, kConnected, kEnded}, 2,
                {Eq("heartbeat error: server returned 500: oops")})},
        {"HeartbeatDecodeErrorEndsTheSession",
         {.heartbeats = {net, status_answer(200, R"({"cancelled":false})")}},
         walkin({kConnecting, kWaiting, kEnded}, 2,
                {Eq("heartbeat error: decode error: missing field `status` at line 1 column 19")})},
        {"ACancelDuringAHeartbeatIsTakenAfterItsReply",
         {.heartbeats = {reply("active")}, .triggers = {at_heartbeat(1, Act::Cancel)}},
         walkin({kConnecting, kWaiting, kConnected, kEnded}, 1)},
        {"AHeartbeatThatEndsTheSessionLeavesAQueuedCancelUnread",
         {.heartbeats = {status_answer(401, "")}, .triggers = {at_heartbeat(1, Act::Cancel)}},
         walkin({kConnecting, kWaiting, kEnded}, 1, {Eq(kFatal401)})},
        {"PermanentModeCancelWhileConnectingEndsWithoutWaiting",
         {.mode = Permanent{"inst-7"},
          .start = delayed(start_answer(), 300ms),
          .triggers = {on_start_request(Act::Cancel)}},
         said_no_while_connecting()},
        // Not a command: the session goes on as before and ends at the loop's first pass.
        {"TheCommandQueueClosedWhileConnectingStillPrepares",
         {.start = delayed(start_answer(), 300ms),
          .triggers = {on_start_request(Act::CloseCommands)}},
         walkin({kConnecting, kWaiting, kEnded}, 0)},
        {"CancelWhileConnectingThenTheStartFails",
         {.start = delayed(status_answer(500, "oops"), 300ms),
          .triggers = {on_start_request(Act::Cancel)}},
         offline(Eq("start failed: server returned 500: oops"))},
        {"WindowClosedWhileConnectingThenTheStartIsRefused401",
         {.start = delayed(status_answer(401, "nope"), 300ms),
          .triggers = {on_start_request(Act::CloseWindow)}},
         offline(Eq("start failed: server returned 401: nope"))},
        {"StartNetworkFailureWaitsForACommand",
         {.start = net, .triggers = {on_offline(Act::Cancel)}},
         offline(StartsWith("start failed: network error: "))},
        {"StartDecodeFailureWaitsForACommand",
         {.start = status_answer(200, R"({"code":"123-456"})"),
          .triggers = {on_offline(Act::CloseWindow)}},
         offline(StartsWith("start failed: decode error: missing field `sessionId`"))},
        {"TheOfflineWaitEndsWhenTheCommandQueueCloses",
         {.start = status_answer(503, "busy"), .triggers = {on_offline(Act::CloseCommands)}},
         offline(Eq("start failed: server returned 503: busy"))},
        {"TheCommandQueueClosingMidLoopEndsTheSession",
         {.heartbeats = {reply("waiting"), reply("active")},
          .triggers = {at_heartbeat(2, Act::CloseCommands)}},
         walkin({kConnecting, kWaiting, kConnected, kEnded}, 2)},
        {"TheCommandQueueClosingBeforeTheFirstHeartbeatEndsTheSession",
         {.triggers = {on_waiting(Act::CloseCommands)}},
         walkin({kConnecting, kWaiting, kEnded}, 0)},
        {"PermanentModeStartsNoAgentAndSweepsNothing",
         {.mode = Permanent{"inst-7"},
          .heartbeats = {reply("active")},
          .triggers = {at_heartbeat(2, Act::Cancel)}},
         {{kConnecting, kWaiting, kConnected, kEnded},
          beats_then_end(2),
          {},
          std::nullopt,
          std::nullopt,
          {kStale}}},
        {"WithoutBootstrapNoSettingsFileAndTheAgentStarts",
         {.start = start_answer(std::nullopt), .triggers = {at_heartbeat(1, Act::Cancel)}},
         {{kConnecting, kWaiting, kEnded},
          beats_then_end(1),
          {},
          std::vector<std::string>{"meshagent64.exe"},
          std::nullopt,
          {}}},
        {"AnEmptyBootstrapIsAnEmptySettingsFile",
         {.start = start_answer(""), .triggers = {on_waiting(Act::Cancel)}},
         {{kConnecting, kWaiting, kEnded}, beats_then_end(0), {}, kBothFiles, "", {}}},
        {"AFailedEndRequestIsIgnored",
         {.end = status_answer(500, "gone"), .triggers = {on_waiting(Act::Cancel)}},
         walkin({kConnecting, kWaiting, kEnded}, 0)},
        {"ADroppedEndRequestIsIgnored",
         {.end = net, .triggers = {on_waiting(Act::CloseWindow)}},
         walkin({kConnecting, kWaiting, kEnded}, 0)},
    };
}

// Fixture type only; each row of scripted_sessions runs as its own test.
class ScriptedSession : public testing::TestWithParam<Case> {};

TEST_P(ScriptedSession, RunsAsScripted) {
    const Case& c = GetParam();
    SessionRig rig;
    // The stale folder is in place before start, so whether the session sweeps it shows in the
    // outcome's folder list.
    make_stale_workdir(rig.base(), kStale);
    rig.start(c.script);
    // finish() reports whether the session ended within its default wait; ASSERT stops before a
    // half-run session is compared.
    ASSERT_TRUE(rig.finish());
    expect_outcome(rig, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptedSession, testing::ValuesIn(scripted_sessions()),
                         [](const auto& row) { return row.param.name; });

// Our child processes seen at any time until stopped.
class ChildWatch {
public:
    // The polling thread starts in the constructor, so watching begins before the session is
    // started; it samples about every 2 ms.
    ChildWatch()
        : thread_([this] {
              while (!stop_) {
                  // Latches: once a child has been seen, seen_ stays true even after the child
                  // exits.
                  seen_ = seen_ || !our_children().empty();
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    // Joining here keeps the thread from outliving the atomics it reads.
    ~ChildWatch() { stop(); }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // A second call does nothing, because the thread is no longer joinable.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool seen() const { return seen_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> seen_{false};
    // Declared after stop_ and seen_, so both are initialised before the thread that reads them
    // starts.
    std::thread thread_;
};

// Cancel or a closed window while "Connecting…": once the start answer is in, the session
// ends without making the folder or starting the agent, and still tells the server.
class SaidNoWhileConnecting : public testing::TestWithParam<Act> {};

TEST_P(SaidNoWhileConnecting, EndsWithoutEverMakingTheFolderOrStartingTheAgent) {
    SessionRig rig;
    make_stale_workdir(rig.base(), kStale);
    // The watch must be active before the session starts, or an empty appeared() list would prove
    // nothing.
    FolderWatch folders(rig.base());
    ASSERT_TRUE(folders.watching());
    ChildWatch children;
    // The 500 ms delay keeps the session in Connecting while the trigger fires on the start
    // request, so the command is queued before the answer arrives.
    rig.start(
        {.start = delayed(start_answer(), 500ms), .triggers = {on_start_request(GetParam())}});
    ASSERT_TRUE(rig.finish());
    // Stopping the watcher first fixes its result before the checks read it.
    children.stop();
    EXPECT_THAT(folders.appeared(), testing::IsEmpty()) << "the work folder was made";
    EXPECT_FALSE(children.seen()) << "a process was started";
    expect_outcome(rig, said_no_while_connecting());
}

// Test names must be identifiers, so each Act is mapped to a fixed name.
INSTANTIATE_TEST_SUITE_P(Command, SaidNoWhileConnecting,
                         testing::Values(Act::Cancel, Act::CloseWindow), [](const auto& row) {
                             return row.param == Act::Cancel ? "Cancel" : "WindowClosed";
                         });

// Whether this kernel refuses to start a program that is open for writing; our way of making
// the agent's start fail for real.
bool exec_refuses_a_file_open_for_writing(const fs::path& folder) {
    // Copies /bin/true into the folder, holds it open for writing and tries to spawn it.
    // posix_spawn returns its error number instead of setting errno, and ETXTBSY means the kernel
    // refuses.
    const fs::path probe = folder / "probe";
    fs::copy_file("/bin/true", probe);
    int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    pid_t pid = 0;
    char* const argv[] = {const_cast<char*>(probe.c_str()), nullptr};
    int rc = ::posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, nullptr);
    // If the probe did start, it is reaped so no child is left for later checks.
    if (rc == 0) {
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fd);
    // Removed because the test later expects the base folder to hold only the work folder.
    fs::remove(probe);
    return rc == ETXTBSY;
}

// Expected diagnostics use the platform's own text for each error, so they match whatever wording
// the C library gives.
std::string os_text(std::errc error) {
    return std::make_error_code(error).message();
}

// Owner-only permissions; the session goes past such a folder, unlike the world-writable one in
// AWorkFolderOthersMayWriteTo.
void make_private_folder(const fs::path& folder) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
}

// What stands in the base folder before the session, and what it gets in the way of.
struct Obstacle {
    std::string name;
    // Returns what must live until the session is over.
    std::function<std::shared_ptr<void>(const fs::path& workdir)> place;
    // Builds the expected diagnostic from the work folder path, since some lines quote that path.
    std::function<std::string(const fs::path& workdir)> line;
    // What the work folder holds afterwards; nothing: it is the file that was in the way.
    std::optional<std::vector<std::string>> left;
};

void PrintTo(const Obstacle& o, std::ostream* os) {
    *os << o.name;
}

// Each obstacle sits at the session's work folder path and breaks one step. The left lists show
// the order of the steps: the folder check, then the agent write (only the agent's directory
// remains), then the settings write (both names remain), then the spawn.
std::vector<Obstacle> obstacles() {
    return {
        {"AFileWhereTheWorkFolderGoes",
         [](const fs::path& workdir) {
             // A plain file at the folder's path; nothing needs to outlive the placement, so
             // nullptr is returned.
             std::ofstream(workdir) << "in the way";
             return nullptr;
         },
         [](const fs::path&) {
             return "workdir create failed: " + os_text(std::errc::file_exists);
         },
         std::nullopt},
        {"AWorkFolderOthersMayWriteTo",
         [](const fs::path& workdir) {
             fs::create_directory(workdir);
             // perms::all lets anyone write, and the session refuses the folder with permission
             // denied, leaving it empty.
             fs::permissions(workdir, fs::perms::all);
             return nullptr;
         },
         [](const fs::path&) {
             return "workdir create failed: " + os_text(std::errc::permission_denied);
         },
         std::vector<std::string>{}},
        {"AFolderNamedLikeTheAgent",
         [](const fs::path& workdir) {
             make_private_folder(workdir);
             // A directory at the agent's file name makes writing the agent fail with
             // is-a-directory.
             fs::create_directory(workdir / "meshagent64.exe");
             return nullptr;
         },
         [](const fs::path& workdir) {
             return "meshagent extract failed: failed to write meshagent64.exe to " +
                    (workdir / "meshagent64.exe").string() + ": " +
                    os_text(std::errc::is_a_directory);
         },
         std::vector<std::string>{"meshagent64.exe"}},
        {"AFolderNamedLikeTheSettingsFile",
         [](const fs::path& workdir) {
             make_private_folder(workdir);
             fs::create_directory(workdir / "meshagent.msh");
             return nullptr;
         },
         [](const fs::path& workdir) {
             return "msh write failed: failed to write meshagent.msh to " +
                    (workdir / "meshagent.msh").string() + ": " +
                    os_text(std::errc::is_a_directory);
         },
         kBothFiles},
        {"TheAgentHeldOpenForWriting",
         [](const fs::path& workdir) -> std::shared_ptr<void> {
             make_private_folder(workdir);
             const fs::path exe = workdir / "meshagent64.exe";
             // Creates the agent file and keeps a descriptor open for writing. The returned
             // shared_ptr aliases the int, and its deleter closes the descriptor when the test
             // resets it, so the file stays busy for the whole session.
             auto fd = std::make_shared<int>(
                 ::open(exe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRWXU));
             return std::shared_ptr<void>(fd.get(), [fd](void*) { ::close(*fd); });
         },
         [](const fs::path&) {
             return "agent spawn failed: failed to spawn meshagent64.exe: " +
                    os_text(std::errc::text_file_busy);
         },
         kBothFiles},
    };
}

class PreparationFailure : public testing::TestWithParam<Obstacle> {};

TEST_P(PreparationFailure, GoesOfflineAndLeavesTheFolder) {
    const Obstacle& o = GetParam();
    SessionRig rig;
    // The probe runs before the stale folder is made, and only for the obstacle that needs the
    // kernel to refuse busy programs.
    if (o.name == "TheAgentHeldOpenForWriting" &&
        !exec_refuses_a_file_open_for_writing(rig.base())) {
        GTEST_SKIP() << "this kernel starts programs that are open for writing";
    }
    make_stale_workdir(rig.base(), kStale);
    // Whatever place returns, such as the open descriptor, is kept alive until the session is
    // finished.
    auto keep = o.place(rig.workdir());
    // A failed preparation goes offline and waits for a command, so a Cancel on the offline state
    // ends the run.
    rig.start({.triggers = {on_offline(Act::Cancel)}});
    ASSERT_TRUE(rig.finish());
    // Closes the held descriptor, if any, only after the session is over.
    keep.reset();

    // The sweep ran before the failure; the folder stays as far as it got.
    expect_outcome(rig, {{kConnecting, kOffline},
                         {kStartPath},
                         {Eq(o.line(rig.workdir()))},
                         std::nullopt,
                         std::nullopt,
                         {kWorkdirName}});
    // With no left list the obstacle was a file, and it is expected to be still in place.
    if (o.left) {
        EXPECT_TRUE(fs::is_directory(rig.workdir()));
        EXPECT_EQ(names_in(rig.workdir()), *o.left);
    } else {
        EXPECT_TRUE(fs::is_regular_file(rig.workdir()));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PreparationFailure, testing::ValuesIn(obstacles()),
                         [](const auto& row) { return row.param.name; });

TEST(Session, AfterAFailedStartWaitsForOneCommandBeforeItEnds) {
    SessionRig rig;
    rig.start({.start = status_answer(500, "oops")});
    const auto give_up = Clock::now() + 20s;
    // Polls for up to 20 s for the second state instead of sleeping for a fixed time.
    while (rig.states().size() < 2 && Clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rig.states(), (std::vector<StateUpdate>{kConnecting, kOffline}));
    // After 300 ms with no command, the session must still be running and have done no cleanup,
    // which shows it waits on a command, not a timer.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(rig.finished());
    EXPECT_THAT(rig.cleanups(), testing::IsEmpty());
    rig.act(Act::Cancel);
    ASSERT_TRUE(rig.finish());
    expect_outcome(rig, {{kConnecting, kOffline},
                         {kStartPath},
                         {Eq("start failed: server returned 500: oops")},
                         std::nullopt,
                         std::nullopt,
                         {}});
}

// The end sequence waits for an end request that is never answered only as long as its bound.
TEST(Session, AnUnansweredEndRequestHoldsTheEndForItsBoundOnly) {
    SessionRig rig;
    // NeverAnswer leaves the end request open, so only the client's end bound can release the end
    // sequence.
    rig.start({.end = {200, "", {}, {}, Answer::Behaviour::NeverAnswer},
               .triggers = {on_waiting(Act::Cancel)}});
    ASSERT_TRUE(rig.finish());
    expect_outcome(rig, walkin({kConnecting, kWaiting, kEnded}, 0));
    auto arrivals = rig.arrivals();
    ASSERT_FALSE(arrivals.empty());
    ASSERT_EQ(arrivals.back().path, kEndPath);
    ASSERT_EQ(rig.cleanups().size(), 1u);
    // Measured from the end request's arrival at the server to the single cleanup record; with a
    // bound of 2 s, anything from 1.8 s up to just under 3.5 s passes.
    const auto held = rig.cleanups().front().at - arrivals.back().at;
    const auto bound = api::ApiClient::default_options().end_limit;
    EXPECT_GE(held, bound - 200ms);
    EXPECT_LT(held, bound + 1500ms);
}

TEST(Session, WithTheStateQueueClosedRunsTheSameWithoutUpdates) {
    SessionRig rig({.drop_state_receiver = true});
    rig.start({.heartbeats = {reply("active")}, .triggers = {at_heartbeat(2, Act::Cancel)}});
    ASSERT_TRUE(rig.finish());
    // An empty state list: with the receiver dropped no update is seen, yet the requests and files
    // match a full run with two heartbeats.
    expect_outcome(rig, walkin({}, 2));
    // It still lingers after the end sequence.
    auto arrivals = rig.arrivals();
    ASSERT_FALSE(arrivals.empty());
    // Half the linger as a lower bound leaves room for scheduling while still telling a lingering
    // end from an immediate one.
    EXPECT_GE(rig.finished_at() - arrivals.back().at, rig.timing().linger() / 2);
}

TEST(Session, WaitsForRoomInAFullStateQueueAndLosesNothing) {
    // One slot and a reader that pauses 100 ms between reads make sends wait; all four states
    // arriving in order shows the session waited and dropped none.
    SessionRig rig({.state_capacity = 1, .read_pause = 100ms});
    rig.start({.heartbeats = {reply("active")}, .triggers = {at_heartbeat(1, Act::Cancel)}});
    ASSERT_TRUE(rig.finish());
    expect_outcome(rig, walkin({kConnecting, kWaiting, kConnected, kEnded}, 1));
}

TEST(Session, OfflineUpdateIsTheRedOfflineState) {
    EXPECT_EQ(offline_update(), kOffline);
    EXPECT_EQ(offline_update(), offline_update());
}

TEST(WaitForCommand, TakesExactlyOneCommandAndLeavesTheRest) {
    auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
    auto [state_tx, state_rx] = make_queue<StateUpdate>(kStateQueueCapacity);
    Orchestrator o{Walkin{}, std::move(cmd_rx), std::move(state_tx)};
    // Two commands are queued in order; taking exactly one leaves the later Cancel, so the one
    // taken was WindowClosed.
    ASSERT_EQ(cmd_tx.try_send(UiCommand::WindowClosed), TrySend::Sent);
    ASSERT_EQ(cmd_tx.try_send(UiCommand::Cancel), TrySend::Sent);
    run_to_completion([&]() -> asio::awaitable<void> { co_await wait_for_command(o); });
    EXPECT_EQ(o.cmd_rx.try_receive(), UiCommand::Cancel);
    EXPECT_EQ(o.cmd_rx.try_receive(), std::nullopt);
}

TEST(WaitForCommand, ReturnsWhenEverySenderIsGone) {
    auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
    auto [state_tx, state_rx] = make_queue<StateUpdate>(kStateQueueCapacity);
    Orchestrator o{Walkin{}, std::move(cmd_rx), std::move(state_tx)};
    { auto gone = std::move(cmd_tx); }
    bool returned = false;
    run_to_completion([&]() -> asio::awaitable<void> {
        co_await wait_for_command(o);
        returned = true;
    });
    EXPECT_TRUE(returned);
}

} // namespace
} // namespace pl::test
