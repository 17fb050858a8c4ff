/*
 * Drives one full session against the local HTTPS server and records what happens on both sides.
 * start creates the command and state queues and spawns run_session and the collector on strands
 * of the pool, with callbacks that record diagnostics and the clean-up. The server's handler
 * counts requests, fires the script's triggers and picks each reply; the end request also
 * snapshots the work folder and its agent. finish waits on the condition variable until both
 * coroutines are done, the getters copy recorded data under the mutex, and expect_outcome compares
 * a finished rig with an Outcome.
 */
#include "session_rig.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/payload.hpp"
#include "proc_tree.hpp"

namespace pl::test {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Trigger on_start_request(Act act) {
    return {When::StartRequest, act};
}
Trigger on_waiting(Act act) {
    return {When::Waiting, act};
}
Trigger on_offline(Act act) {
    return {When::Offline, act};
}
Trigger at_heartbeat(int heartbeat, Act act) {
    return {When::Heartbeat, act, heartbeat};
}

namespace {

// A missing or unreadable link gives an empty string, which matches no folder.
std::string link_target(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

std::vector<std::string> cmdline_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The kernel separates arguments with NUL bytes, so each NUL-terminated piece becomes one
    // argument.
    for (std::string arg; std::getline(in, arg, '\0');) {
        args.push_back(arg);
    }
    return args;
}

} // namespace

std::vector<pid_t> our_children() {
    return children_of(::getpid());
}

std::vector<pid_t> children_working_in(const fs::path& folder) {
    std::vector<pid_t> found;
    for (pid_t pid : our_children()) {
        // A plain string comparison, so folder must be spelled exactly as the kernel resolves the
        // link; this is why the scratch base is made canonical.
        if (link_target("/proc/" + std::to_string(pid) + "/cwd") == folder.string()) {
            found.push_back(pid);
        }
    }
    return found;
}

bool process_exists(pid_t pid) {
    // The /proc entry stays while the process is unreaped, so an ended child that was never waited
    // for still counts as existing.
    return fs::exists("/proc/" + std::to_string(pid));
}

void make_stale_workdir(const fs::path& base, const std::string& name) {
    fs::create_directory(base / name);
    std::ofstream(base / name / "meshagent64.exe") << "old";
    // Back-dates the folder only after the file is written, because writing the file would refresh
    // the folder's time.
    fs::last_write_time(base / name, fs::file_time_type::clock::now() - 25h);
}

SessionRig::ScratchBase::ScratchBase() {
    // mkdtemp fills in the trailing XXXXXX in place, so pattern names the created folder
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "pl-session-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "no scratch folder";
        // path stays empty, and the destructor then removes nothing.
        return;
    }
    // Canonical, so paths built from base_ compare equal to the resolved cwd links of child
    // processes.
    path = fs::canonical(pattern);
}

SessionRig::ScratchBase::~ScratchBase() {
    if (!path.empty()) {
        std::error_code ignored;
        // Errors are ignored so that removal cannot throw from a destructor.
        fs::remove_all(path, ignored);
    }
}

SessionRig::SessionRig(RigOptions options) : options_(options), server_(pki::trusted_server()) {
    // The handler runs on the server's thread; the shared state it records goes through mutex_,
    // and script_ is set in start.
    server_.set_handler([this](const Request& request) { return answer(request); });
}

SessionRig::~SessionRig() {
    bool done = false;
    {
        std::unique_lock lock(mutex_);
        // The same condition finish waits for; if it does not hold, a coroutine may still be
        // blocked and the pool is stopped so that join returns.
        done = finished_ && !collecting_;
    }
    if (!done) {
        // A session that never ended must not hang the test binary.
        pool_.stop();
    }
    pool_.join();
    // A session that failed to stop its agent must not leave it running either.
    for (pid_t pid : our_children()) {
        // Only children whose working folder lies under the scratch base are killed, and waitpid
        // reaps each one so none remains unreaped.
        if (link_target("/proc/" + std::to_string(pid) + "/cwd").starts_with(base_.string())) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

void SessionRig::start(Script script) {
    script_ = std::move(script);
    // The rig keeps the command sender so tests and triggers can send or close; the orchestrator
    // gets the receiver.
    auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
    auto [state_tx, state_rx] = make_queue<StateUpdate>(options_.state_capacity);
    {
        std::lock_guard lock(mutex_);
        cmd_tx_.emplace(std::move(cmd_tx));
        // Set before either coroutine is spawned, so finish cannot treat the run as done before
        // collection has begun.
        collecting_ = !options_.drop_state_receiver;
    }

    SessionEnvironment env;
    env.api.base_url = server_.base_url();
    env.api.identity = [] {
        return api::Identity{"user1", "pc-01"};
    };
    env.api.limits.request_timeout = 10s;
    env.temp_base = base_;
    env.timing = timing();
    env.diagnostics = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        diagnostics_.emplace_back(line);
    };
    env.on_cleaned_up = [this] {
        // Gathered before taking the lock because it reads /proc and the file system; it records
        // which children remain, and whether the folder does, when the session reports its
        // clean-up.
        Cleanup cleanup{Clock::now(), our_children(), fs::exists(workdir())};
        std::lock_guard lock(mutex_);
        cleanups_.push_back(std::move(cleanup));
    };

    if (options_.drop_state_receiver) {
        // The local dies at the end of this block, so the state queue loses its receiver before
        // the session starts.
        auto gone = std::move(state_rx);
    } else {
        asio::co_spawn(asio::make_strand(pool_), collect(std::move(state_rx)),
                       [this](std::exception_ptr error) {
                           std::lock_guard lock(mutex_);
                           // The collector returns when the queue reports closed, so this time
                           // marks the moment the session released its sender.
                           states_closed_at_ = Clock::now();
                           collecting_ = false;
                           if (error) {
                               failure_ = error;
                           }
                           changed_.notify_all();
                       });
    }

    Orchestrator orchestrator{script_.mode, std::move(cmd_rx), std::move(state_tx)};
    asio::co_spawn(asio::make_strand(pool_), run_session(std::move(orchestrator), std::move(env)),
                   [this](std::exception_ptr error) {
                       std::lock_guard lock(mutex_);
                       // Set whether the session returned or threw; an exception is kept in
                       // failure_ for finish to report.
                       finished_ = true;
                       finished_at_ = Clock::now();
                       if (error) {
                           failure_ = error;
                       }
                       changed_.notify_all();
                   });
}

bool SessionRig::finish(Clock::duration patience) {
    std::unique_lock lock(mutex_);
    auto done = [this] {
        return finished_ && !collecting_;
    };
    // Waits at most patience; done is rechecked under the lock on every wake.
    if (!changed_.wait_for(lock, patience, done)) {
        std::string where;
        for (const Seen& seen : seen_) {
            where += " [" + seen.state.status_text + "]";
        }
        for (const Arrival& arrival : arrivals_) {
            where += " " + arrival.path;
        }
        for (const std::string& line : diagnostics_) {
            where += " \"" + line + "\"";
        }
        ADD_FAILURE() << "the session did not end in time; finished " << finished_
                      << ", collecting " << collecting_ << ", so far:" << where;
        // Let a session stuck in its loop or its offline wait go.
        cmd_tx_.reset();
        changed_.wait_for(lock, patience, done);
        return false;
    }
    if (failure_) {
        ADD_FAILURE() << "the session or the collector threw";
        return false;
    }
    return true;
}

void SessionRig::act(Act what) {
    std::lock_guard lock(mutex_);
    // After the sender has been reset, later acts do nothing.
    if (!cmd_tx_) {
        return;
    }
    switch (what) {
    case Act::Cancel:
        // The send must succeed at once; a full or closed queue fails the test.
        EXPECT_EQ(cmd_tx_->try_send(UiCommand::Cancel), TrySend::Sent);
        break;
    case Act::CloseWindow:
        EXPECT_EQ(cmd_tx_->try_send(UiCommand::WindowClosed), TrySend::Sent);
        break;
    case Act::CloseCommands:
        cmd_tx_.reset();
        break;
    }
}

void SessionRig::fire(When when, int heartbeat) {
    for (const Trigger& trigger : script_.triggers) {
        // Heartbeat triggers must also match the heartbeat number; other kinds match on when
        // alone, and every matching trigger fires in script order.
        if (trigger.when == when && (when != When::Heartbeat || trigger.heartbeat == heartbeat)) {
            act(trigger.act);
        }
    }
}

asio::awaitable<void> SessionRig::collect(Receiver<StateUpdate> rx) {
    for (;;) {
        // A positive read_pause slows the collector, so states can fill the queue faster than they
        // are read.
        if (options_.read_pause > Clock::duration::zero()) {
            asio::steady_timer pause(co_await asio::this_coro::executor, options_.read_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto state = co_await rx.receive();
        // No value means the queue has closed and no more states will come.
        if (!state) {
            break;
        }
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({*state, Clock::now()});
        }
        // Triggers fire only after the state is recorded, and they run on the collector's strand,
        // not the server's thread.
        if (*state == kWaiting) {
            fire(When::Waiting);
        } else if (*state == kOffline) {
            fire(When::Offline);
        }
    }
}

// On the server's thread, each request as it arrives. A request that will be dropped must
// come on a fresh connection, so the answer before it closes its own: the client sends a
// request once more when a kept connection dies under it, and the agent inherits the
// connections open when it starts, which would keep a dropped one from closing. Otherwise
// connections are kept, which keeps requests cheap.
std::optional<Answer> SessionRig::answer(const Request& request) {
    auto [chosen, heartbeat] = choose(request);
    auto dropped = [](const Answer& a) {
        return a.behaviour == Answer::Behaviour::DropBeforeAnswer;
    };
    // Looks one request ahead. With heartbeats {waiting, drop}, the reply to the first heartbeat
    // carries Connection: close. The start request counts as heartbeat 0, so it looks at heartbeat
    // 1. When the end answer drops, every reply closes its connection.
    const bool next_dropped = dropped(script_.end) || dropped(heartbeat_answer(heartbeat + 1));
    if (next_dropped) {
        chosen.headers.emplace_back("Connection", "close");
    }
    return chosen;
}

const Answer& SessionRig::heartbeat_answer(int heartbeat) const {
    // Heartbeats count from 1, so heartbeat 1 takes index 0. Past the list, later_heartbeats
    // answers. Heartbeat 0 turns into a huge index through the unsigned cast and gets
    // later_heartbeats too.
    auto index = static_cast<std::size_t>(heartbeat - 1);
    return index < script_.heartbeats.size() ? script_.heartbeats[index] : script_.later_heartbeats;
}

// The answer, and the number of heartbeats so far.
std::pair<Answer, int> SessionRig::choose(const Request& request) {
    int heartbeat = 0;
    {
        std::lock_guard lock(mutex_);
        // Every request is recorded with its arrival time, unknown paths included.
        arrivals_.push_back({request.target, Clock::now()});
        if (request.target == kHeartbeatPath) {
            // Numbered under the lock, so the first heartbeat gets 1, the next 2, and so on.
            heartbeat = ++heartbeats_seen_;
        }
    }
    if (request.target == kStartPath) {
        // Triggers fire before the answer is returned, so their acts reach the command queue while
        // this request still awaits its reply.
        fire(When::StartRequest);
        return {script_.start, heartbeat};
    }
    if (request.target == kHeartbeatPath) {
        fire(When::Heartbeat, heartbeat);
        return {heartbeat_answer(heartbeat), heartbeat};
    }
    if (request.target == kEndPath) {
        snapshot_at_end();
        return {script_.end, heartbeat};
    }
    // An unknown path gets 404, with heartbeat left at 0.
    return {Answer{404, "unknown path"}, heartbeat};
}

// The session waits for this answer before it stops the agent and removes the folder.
void SessionRig::snapshot_at_end() {
    EndSnapshot snap;
    const fs::path dir = workdir();
    snap.children = our_children();
    snap.agents = children_working_in(dir);
    // exe and cmdline are read only when exactly one child works in the folder; otherwise they
    // stay empty.
    if (snap.agents.size() == 1) {
        const std::string proc = "/proc/" + std::to_string(snap.agents.front());
        snap.exe = link_target(proc + "/exe");
        snap.cmdline = cmdline_of(snap.agents.front());
    }
    snap.files = names_in(dir);
    snap.msh = read_file(dir / "meshagent.msh");
    auto exe = read_file(dir / "meshagent64.exe");
    auto payload = embedded::AGENT_PAYLOAD();
    // Compares the file's chars as unsigned bytes with the embedded payload; a missing file gives
    // false.
    snap.exe_is_payload =
        exe && std::equal(exe->begin(), exe->end(), payload.begin(), payload.end(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    // Locked only to store the snapshot; the /proc and file reads above run without the lock.
    std::lock_guard lock(mutex_);
    end_snapshot_ = std::move(snap);
}

bool SessionRig::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::vector<Cleanup> SessionRig::cleanups() const {
    std::lock_guard lock(mutex_);
    return cleanups_;
}

std::vector<StateUpdate> SessionRig::states() const {
    std::lock_guard lock(mutex_);
    std::vector<StateUpdate> states;
    for (const Seen& s : seen_) {
        states.push_back(s.state);
    }
    return states;
}

std::vector<Seen> SessionRig::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::optional<Clock::time_point> SessionRig::states_closed_at() const {
    std::lock_guard lock(mutex_);
    return states_closed_at_;
}

Clock::time_point SessionRig::finished_at() const {
    std::lock_guard lock(mutex_);
    return finished_at_;
}

std::vector<std::string> SessionRig::diagnostics() const {
    std::lock_guard lock(mutex_);
    return diagnostics_;
}

std::vector<std::string> SessionRig::paths() const {
    std::vector<std::string> paths;
    // Taken from the server's own record instead of arrivals_, so no rig lock is needed.
    for (const Request& r : server_.requests()) {
        paths.push_back(r.target);
    }
    return paths;
}

std::vector<Arrival> SessionRig::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::optional<EndSnapshot> SessionRig::end_snapshot() const {
    std::lock_guard lock(mutex_);
    return end_snapshot_;
}

namespace {

// Every request except the start request must carry this same body.
const std::string kBeatBody = R"({"sessionId":"s-1","token":"tok"})";

std::string start_body(const SessionMode& mode) {
    // A Permanent mode sends its install id; any other mode is sent as walkin.
    if (const auto* permanent = std::get_if<Permanent>(&mode)) {
        return R"({"mode":"tray_launched","installId":")" + permanent->install_id +
               R"(","osUsername":"user1","hostname":"pc-01"})";
    }
    return R"({"mode":"walkin","osUsername":"user1","hostname":"pc-01"})";
}

void expect_bodies(const SessionRig& rig) {
    for (const Request& r : rig.requests()) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "POST");
        // Every request must be a POST; the start request's body depends on the mode, and all
        // others carry kBeatBody.
        EXPECT_EQ(r.body, r.target == kStartPath ? start_body(rig.script().mode) : kBeatBody);
    }
}

void expect_at_end(const SessionRig& rig, const Outcome& outcome) {
    auto snap = rig.end_snapshot();
    ASSERT_TRUE(snap.has_value()) << "no end request";
    // No expected agent files means no process was started and the work folder is already gone
    // when the end request arrives.
    if (!outcome.agent_files) {
        EXPECT_THAT(snap->children, testing::IsEmpty()) << "a process was started";
        EXPECT_FALSE(fs::exists(rig.workdir()));
        return;
    }
    // Exactly one child, the agent, still running in the work folder.
    ASSERT_EQ(snap->agents.size(), 1U) << "no agent running in the work folder";
    // Equal vectors mean the agent is the only child.
    EXPECT_EQ(snap->children, snap->agents);
    const std::string exe = (rig.workdir() / "meshagent64.exe").string();
    EXPECT_EQ(snap->exe, exe);
    EXPECT_EQ(snap->cmdline, (std::vector<std::string>{exe, "run"}));
    EXPECT_EQ(snap->files, *outcome.agent_files);
    EXPECT_TRUE(snap->exe_is_payload);
    EXPECT_EQ(snap->msh, outcome.msh);
}

} // namespace

void expect_outcome(const SessionRig& rig, const Outcome& outcome) {
    EXPECT_EQ(rig.states(), outcome.states);
    EXPECT_EQ(rig.paths(), outcome.paths);
    EXPECT_THAT(rig.diagnostics(), testing::ElementsAreArray(outcome.diagnostics));
    expect_bodies(rig);
    // A snapshot is expected exactly when the expected paths include the end path.
    const bool ended =
        std::find(outcome.paths.begin(), outcome.paths.end(), kEndPath) != outcome.paths.end();
    if (ended) {
        expect_at_end(rig, outcome);
    } else {
        EXPECT_FALSE(rig.end_snapshot().has_value());
    }
    auto seen = rig.seen();
    // The agent is really gone, reaped, and nothing else was left behind.
    EXPECT_THAT(our_children(), testing::IsEmpty());
    if (auto snap = rig.end_snapshot(); snap && snap->agents.size() == 1) {
        // The pid recorded at the end must be gone entirely, which also means it was reaped.
        EXPECT_FALSE(process_exists(snap->agents.front()));
    }
    EXPECT_EQ(names_in(rig.base()), outcome.base_after);

    // The state queue closes once the task has returned: a linger after the ended state.
    auto closed = rig.states_closed_at();
    if (!seen.empty() && closed && seen.back().state == kEnded) {
        const auto linger = rig.timing().linger();
        // With a linger of 1 s, for example, the queue must close between 0.5 s and 4 s after the
        // ended state was read.
        EXPECT_GE(*closed - seen.back().at, linger / 2);
        EXPECT_LE(*closed - seen.back().at, linger + std::chrono::seconds(3));
    }

    // Told once, with the agent already gone and, after an end sequence, the folder too.
    auto cleanups = rig.cleanups();
    // Asserted so that front() below has a value; a second report would also fail here.
    ASSERT_EQ(cleanups.size(), 1U) << "the clean-up was not reported exactly once";
    EXPECT_THAT(cleanups.front().children, testing::IsEmpty());
    if (ended) {
        EXPECT_FALSE(cleanups.front().workdir_exists);
    }
}

} // namespace pl::test
