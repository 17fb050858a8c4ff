#pragma once

// Runs one real session: the local HTTPS server answers by path, the stand-in agent is the
// carried payload, the work folders go into a scratch base folder, and the real queues join
// the session to this side, where a collector reads every state.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>

#include "https_server.hpp"
#include "orchestrator/session.hpp"
#include "session_script.hpp"

namespace pl::test {

// What the test side does to the command queue, and when.
enum class Act { Cancel, CloseWindow, CloseCommands };
enum class When {
    StartRequest, // the start request has arrived, before it is answered
    Waiting,      // the collector has read the waiting state
    Offline,      // the collector has read the offline state
    Heartbeat,    // heartbeat number `heartbeat` (from 1) has arrived, before it is answered
};
struct Trigger {
    When when;
    Act act;
    int heartbeat = 0;
};

struct Script {
    SessionMode mode = Walkin{};
    Answer start = start_answer();
    std::vector<Answer> heartbeats{}; // in order; then `later_heartbeats` for every other
    Answer later_heartbeats = reply("waiting");
    Answer end{200, "{}"};
    std::vector<Trigger> triggers{};
};

// What the work folder held, and who ran in it, when the end request arrived.
struct EndSnapshot {
    std::vector<pid_t> children; // all our child processes
    std::vector<pid_t> agents;   // those working in the work folder
    std::vector<std::string> cmdline;
    std::string exe;
    std::vector<std::string> files;
    std::optional<std::string> msh;
    bool exe_is_payload = false;
};

// What was left when the session said nothing was left to undo.
struct Cleanup {
    Clock::time_point at;
    std::vector<pid_t> children;
    bool workdir_exists = false;
};

struct Arrival {
    std::string path;
    Clock::time_point at;
};

struct Seen {
    StateUpdate state;
    Clock::time_point at;
};

// Our own child processes, ended but unreaped ones included.
std::vector<pid_t> our_children();
// Those of them whose working folder is `folder`.
std::vector<pid_t> children_working_in(const std::filesystem::path& folder);
bool process_exists(pid_t pid);
// A work folder of an earlier run, last written 25 hours ago.
void make_stale_workdir(const std::filesystem::path& base, const std::string& name);

Trigger on_start_request(Act act);
Trigger on_waiting(Act act);
Trigger on_offline(Act act);
Trigger at_heartbeat(int heartbeat, Act act);

// What a whole session is expected to have done.
struct Outcome {
    std::vector<StateUpdate> states{};
    std::vector<std::string> paths{};
    std::vector<testing::Matcher<std::string>> diagnostics{};
    // The work folder's names when the end request arrived, where the agent ran.
    std::optional<std::vector<std::string>> agent_files{};
    std::optional<std::string> msh{};
    // What the base folder holds once the session is over.
    std::vector<std::string> base_after{};
};

struct RigOptions {
    double scale = 0.04;
    std::size_t state_capacity = kStateQueueCapacity;
    bool drop_state_receiver = false; // the state queue is closed before the session starts
    Clock::duration read_pause{};     // the collector's pause before each receive
};

class SessionRig {
public:
    explicit SessionRig(RigOptions options = {});
    ~SessionRig();
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;

    const std::filesystem::path& base() const { return base_; }
    std::filesystem::path workdir() const { return base_ / kWorkdirName; }
    SessionTiming timing() const { return {options_.scale}; }
    HttpsServer& server() { return server_; }
    const Script& script() const { return script_; }

    // Spawns the session on a strand of the pool, and the collector beside it.
    void start(Script script);
    // Waits until the session task has returned and the state queue has closed; a failure
    // if that takes longer than `patience`.
    bool finish(Clock::duration patience = std::chrono::seconds(20));

    void act(Act act);
    bool finished() const;

    std::vector<StateUpdate> states() const;
    std::vector<Seen> seen() const;
    std::optional<Clock::time_point> states_closed_at() const;
    Clock::time_point finished_at() const;
    std::vector<std::string> diagnostics() const;
    std::vector<std::string> paths() const;
    std::vector<Arrival> arrivals() const;
    std::optional<EndSnapshot> end_snapshot() const;
    std::vector<Cleanup> cleanups() const;
    std::vector<Request> requests() const { return server_.requests(); }

private:
    // A member, not a lambda: a coroutine lambda's captures die before its body runs.
    boost::asio::awaitable<void> collect(Receiver<StateUpdate> rx);
    std::optional<Answer> answer(const Request& request);
    std::pair<Answer, int> choose(const Request& request);
    const Answer& heartbeat_answer(int heartbeat) const;
    void fire(When when, int heartbeat = 0);
    void snapshot_at_end();

    // Removed with everything in it however the rig goes.
    struct ScratchBase {
        ScratchBase();
        ~ScratchBase();
        ScratchBase(const ScratchBase&) = delete;
        ScratchBase& operator=(const ScratchBase&) = delete;
        std::filesystem::path path;
    };

    RigOptions options_;
    ScratchBase scratch_;
    const std::filesystem::path& base_ = scratch_.path;
    HttpsServer server_;
    Script script_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Sender<UiCommand>> cmd_tx_;
    std::vector<Seen> seen_;
    std::optional<Clock::time_point> states_closed_at_;
    bool collecting_ = false;
    bool finished_ = false;
    Clock::time_point finished_at_;
    std::exception_ptr failure_;
    std::vector<std::string> diagnostics_;
    std::vector<Arrival> arrivals_;
    int heartbeats_seen_ = 0;
    std::optional<EndSnapshot> end_snapshot_;
    std::vector<Cleanup> cleanups_;

    // Last: its threads stop before anything they use goes.
    boost::asio::thread_pool pool_{4};
};

// Checks everything `outcome` names, and that the agent is gone and no child is left.
void expect_outcome(const SessionRig& rig, const Outcome& outcome);

} // namespace pl::test
