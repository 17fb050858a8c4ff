// Whole walk-in sessions in the Windows build against a real HTTPS server (run for this program
// by pl-fixture-host): the start, the agent written and started, heartbeats, the end request,
// the agent stopped and its folder removed.
// clang-format off
#include <windows.h>
#include <tlhelp32.h> // needs windows.h first
// clang-format on

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orchestrator/session.hpp"
#include "scratch_folder.hpp"
#include "session_script.hpp"

namespace pl::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process handle that closes itself.
struct ProcessHandle {
    // The only handle owned; nullptr means none, and the destructor then closes nothing.
    HANDLE handle = nullptr;
    ProcessHandle() = default;
    explicit ProcessHandle(HANDLE h) : handle(h) {}
    // Leaves the source empty, so only one object ever closes the handle.
    ProcessHandle(ProcessHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ProcessHandle& operator=(ProcessHandle&& other) noexcept {
        // Swapping hands the old handle to the source, which closes it when destroyed; in the
        // search below that is the temporary assigned to found.
        std::swap(handle, other.handle);
        return *this;
    }
    ~ProcessHandle() {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
};

// The agent this program started: a child of ours running the agent's file.
ProcessHandle open_running_agent() {
    // On failure the result holds no handle, which the test below reports as "no agent was
    // running".
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return {};
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    ProcessHandle found;
    // Stops at the first match whose OpenProcess succeeded; a failed open leaves found empty and
    // the walk goes on.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found.handle == nullptr;
         more = Process32NextW(snapshot, &entry)) {
        // Only a direct child of this test process counts, with the file name compared
        // case-insensitively. SYNCHRONIZE lets the test wait on the handle, and the query right
        // lets it read the exit code.
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            _wcsicmp(entry.szExeFile, L"meshagent64.exe") == 0) {
            found = ProcessHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                              FALSE, entry.th32ProcessID));
        }
    }
    CloseHandle(snapshot);
    return found;
}

// What the fake server answers in one session. Heartbeats are numbered from 1, so a
// cancel_at_heartbeat of 0 never matches; cancel_when_offline makes the collector send Cancel once
// the offline state arrives.
struct Script {
    Answer start = start_answer();
    std::vector<Answer> heartbeats{}; // then "waiting" for every other
    int cancel_at_heartbeat = 0;      // before that heartbeat is answered; 0: never
    bool cancel_when_offline = false;
};

// What the agent's folder held, and who ran there, when the first heartbeat arrived.
struct AtFirstHeartbeat {
    std::vector<std::string> files;
    std::string settings;
    ProcessHandle agent;
};

// Runs one session against the server and keeps all it saw.
class WalkinSession {
public:
    // The handler reads scratch_, script_ and first_, so it is set in the body, after every member
    // has been constructed.
    explicit WalkinSession(Script script) : script_(std::move(script)) {
        server_.set_handler([this](const Request& request) { return answer(request); });
    }

    // False when the session did not end in time.
    bool run() {
        // cmd_tx_ is stored under the mutex because both the server's thread (answer) and the
        // collector send Cancel through it.
        auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
        auto [state_tx, state_rx] = make_queue<StateUpdate>(kStateQueueCapacity);
        {
            std::lock_guard lock(mutex_);
            cmd_tx_.emplace(std::move(cmd_tx));
        }
        // The collector and the session each get their own strand on the two-thread pool, so
        // either can run while the other waits.
        auto collector = asio::co_spawn(asio::make_strand(pool_), collect(std::move(state_rx)),
                                        asio::use_future);
        auto session = asio::co_spawn(
            asio::make_strand(pool_),
            run_session(Orchestrator{Walkin{}, std::move(cmd_rx), std::move(state_tx)},
                        environment()),
            asio::use_future);
        // Both futures must be ready: the collector ends only when receive gives no value, and
        // only then is states_ complete.
        const bool ended = session.wait_for(30s) == std::future_status::ready &&
                           collector.wait_for(10s) == std::future_status::ready;
        if (!ended) {
            pool_.stop(); // a stuck session must not hang the program
        }
        // Joining here means states() and diagnostics() are read only after the pool's threads
        // have finished.
        pool_.join();
        return ended;
    }

    std::vector<StateUpdate> states() const { return locked(states_); }
    std::vector<std::string> diagnostics() const { return locked(diagnostics_); }
    std::vector<std::string> paths() const {
        std::vector<std::string> paths;
        for (const Request& request : server_.requests()) {
            paths.push_back(request.target);
        }
        return paths;
    }
    // first_ is filled on the server's thread while the first heartbeat is answered. After run()
    // it is read without the mutex.
    AtFirstHeartbeat& at_first_heartbeat() { return first_; }
    // For a session that did not end: what it got to.
    std::string so_far() const {
        std::string text = "requests:";
        for (const std::string& path : paths()) {
            text += " " + path;
        }
        text += "; diagnostics:";
        for (const std::string& line : diagnostics()) {
            text += " \"" + line + "\"";
        }
        return text;
    }
    // The session's temporary base; the tests check that it is empty once the session has ended.
    const fs::path& base() const { return scratch_.path(); }

private:
    // Copies the value while holding the mutex, so callers get a snapshot that later appends
    // cannot change.
    template <typename T>
    T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }

    // temp_base points into the scratch folder, so the agent's work folder appears there and its
    // removal can be checked. Diagnostics can come from the session's strand, so they are appended
    // under the mutex.
    SessionEnvironment environment() {
        SessionEnvironment env;
        env.api.base_url = server_.base_url();
        env.api.identity = [] {
            return api::Identity{"user1", "pc-01"};
        };
        env.temp_base = scratch_.path();
        env.timing = {0.1};
        env.diagnostics = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            diagnostics_.emplace_back(line);
        };
        return env;
    }

    asio::awaitable<void> collect(Receiver<StateUpdate> rx) {
        for (;;) {
            std::optional<StateUpdate> state = co_await rx.receive();
            if (!state) {
                co_return;
            }
            std::lock_guard lock(mutex_);
            states_.push_back(*state);
            // Sends Cancel while the lock is already held, so cmd_tx_ is not touched at the same
            // moment by answer().
            if (*state == offline_update() && script_.cancel_when_offline) {
                cmd_tx_->try_send(UiCommand::Cancel);
            }
        }
    }

    std::optional<Answer> answer(const Request& request) {
        // The end request and any other path get 200 with "{}".
        if (request.target == kStartPath) {
            return script_.start;
        }
        if (request.target != kHeartbeatPath) {
            return Answer{200, "{}"};
        }
        const int number = ++heartbeats_;
        // Records the agent's folder and the agent process at the first heartbeat, while the
        // session is still running them.
        if (number == 1) {
            const fs::path folder = scratch_.path() / kWorkdirName;
            first_.files = names_in(folder);
            first_.settings = read_file(folder / "meshagent.msh").value_or("");
            first_.agent = open_running_agent();
        }
        // The Cancel is queued before this heartbeat's answer goes back.
        if (number == script_.cancel_at_heartbeat) {
            std::lock_guard lock(mutex_);
            cmd_tx_->try_send(UiCommand::Cancel);
        }
        // Heartbeat n uses the nth scripted answer. In the first case below there are two answers,
        // so heartbeat 3 gets "waiting", and its Cancel was already queued.
        const auto index = static_cast<std::size_t>(number - 1);
        return index < script_.heartbeats.size() ? script_.heartbeats[index] : reply("waiting");
    }

    Script script_;
    ScratchFolder scratch_;
    HttpsServer server_{pki::trusted_server()};
    asio::thread_pool pool_{2};
    int heartbeats_ = 0; // on the server's answering thread only
    AtFirstHeartbeat first_;

    // Guards cmd_tx_, states_ and diagnostics_, which the server thread, the pool's strands and
    // the test thread all reach.
    mutable std::mutex mutex_;
    std::optional<Sender<UiCommand>> cmd_tx_;
    std::vector<StateUpdate> states_;
    std::vector<std::string> diagnostics_;
};

// heartbeats is the expected count of heartbeat requests, turned by beats_then_end into the full
// list of request paths.
struct Case {
    const char* name;
    Script script;
    std::vector<StateUpdate> states;
    int heartbeats;
    std::vector<std::string> diagnostics;
};

TEST(WindowsWalkinSession, RunsTheAgentForTheSessionAndLeavesNothingBehind) {
    const Answer net = network_failure();
    const Case cases[] = {
        {"cancel once the technician is connected",
         {.heartbeats = {reply("waiting"), reply("active")}, .cancel_at_heartbeat = 3},
         {kConnecting, kWaiting, kConnected, kEnded},
         3,
         {}},
        {"a heartbeat's 401",
         {.heartbeats = {status_answer(401, "nope")}},
         {kConnecting, kWaiting, kEnded},
         1,
         {kFatal401}},
        // Over Schannel curl sends a request again on a fresh connection when a reused one
        // closes before any answer byte, so the first failure takes two requests here.
        {"three network failures in a row",
         {.heartbeats = {net, net, net, net}},
         {kConnecting, kWaiting, kEnded},
         4,
         {kGivingUp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for each case, so the server, its heartbeat count and the scratch folder
        // start anew.
        WalkinSession session(c.script);
        ASSERT_TRUE(session.run()) << session.so_far();
        EXPECT_EQ(session.states(), c.states);
        EXPECT_EQ(session.paths(), beats_then_end(c.heartbeats));
        EXPECT_EQ(session.diagnostics(), c.diagnostics);

        AtFirstHeartbeat& first = session.at_first_heartbeat();
        EXPECT_EQ(first.files, (std::vector<std::string>{"meshagent.msh", "meshagent64.exe"}));
        EXPECT_EQ(first.settings, kBootstrap);
        ASSERT_NE(first.agent.handle, nullptr) << "no agent was running";
        // A zero timeout only checks the state: signalled means the agent had already exited when
        // the session returned.
        ASSERT_EQ(WaitForSingleObject(first.agent.handle, 0), WAIT_OBJECT_0)
            << "the agent outlived its session";
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeProcess(first.agent.handle, &code));
        EXPECT_EQ(code, 1U);
        EXPECT_TRUE(fs::is_empty(session.base())) << "the work folder was left";
    }
}

TEST(WindowsWalkinSession, AFailedStartGoesOfflineAndMakesNothing) {
    // Once the start fails, the session reaches offline and stays in it; the collector's Cancel is
    // what lets run() finish.
    WalkinSession session({.start = status_answer(500, "oops"), .cancel_when_offline = true});
    ASSERT_TRUE(session.run());
    EXPECT_EQ(session.states(), (std::vector<StateUpdate>{kConnecting, kOffline}));
    EXPECT_EQ(session.paths(), std::vector<std::string>{kStartPath});
    EXPECT_EQ(session.diagnostics(),
              std::vector<std::string>{"start failed: server returned 500: oops"});
    EXPECT_TRUE(fs::is_empty(session.base()));
}

} // namespace
} // namespace pl::test
