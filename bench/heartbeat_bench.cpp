// The heartbeat schedule over one long walk-in session, run in-process against the local HTTPS
// server with the stand-in agent: how far each heartbeat's arrival is from the time it fell
// due, whether that distance grows over the session, and how many TLS handshakes the whole
// session cost. Not a test.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "https_server.hpp"
#include "orchestrator/session.hpp"
#include "proc_tree.hpp"
#include "session_script.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pl;
using namespace pl::test;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

// The real heartbeat period in milliseconds. `timing()` scales the session's schedule by
// `period_ms` over this, so the default of 50 ms gives a factor of 0.01.
constexpr double kProductPeriodMs = 5000.0;
// Heartbeats answered "waiting" before the technician "joins".
constexpr int kWaitingHeartbeats = 2;

// By default, 100 heartbeats 50 ms apart, which is roughly five seconds of session after the
// waiting state.
struct Options {
    int period_ms = 50;
    int ticks = 100;
};

// Gives `nullopt` both when `arg` is not this flag and when its value is bad, and `parse_options`
// treats either as an unknown argument. "--ticks=0", "--ticks=12x" (`from_chars` stops before the
// x) and "--period-ms=60001" (over `most`) are all rejected.
std::optional<int> positive_value(std::string_view arg, std::string_view flag, int most) {
    if (!arg.starts_with(flag)) {
        return std::nullopt;
    }
    std::string_view text = arg.substr(flag.size());
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > most) {
        return std::nullopt;
    }
    return value;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A repeated flag overrides the earlier one. Any argument matching neither flag makes the
        // whole parse fail, and `main` prints the usage line.
        if (auto period = positive_value(arg, "--period-ms=", 60'000)) {
            options.period_ms = *period;
        } else if (auto ticks = positive_value(arg, "--ticks=", 1'000'000)) {
            options.ticks = *ticks;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Removed with everything in it however the program ends.
class ScratchBase {
public:
    // `mkdtemp` replaces the X characters inside `pattern`'s own buffer, so `pattern` then names
    // the new folder. `canonical` resolves any links in the temporary directory's path. If the
    // folder cannot be made, `path_` stays empty, and `run` stops with "no scratch folder".
    ScratchBase() {
        std::string pattern = (fs::temp_directory_path() / "pl-heartbeat-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = fs::canonical(pattern);
        }
    }
    // Errors are swallowed so the destructor cannot throw during unwinding. An empty path means
    // nothing was made, so there is nothing to remove.
    ~ScratchBase() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    ScratchBase(const ScratchBase&) = delete;
    ScratchBase& operator=(const ScratchBase&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What the server, the session and the state reader report from their threads.
class Recorder {
public:
    // Every member takes `mutex_`, because the server thread, the two pool threads and the main
    // thread all call in. `changed_` wakes `wait_until_over` whenever a condition it tests may
    // have changed.
    explicit Recorder(int ticks) : ticks_(ticks) {}

    void set_commands(Sender<UiCommand> commands) {
        std::lock_guard lock(mutex_);
        commands_.emplace(std::move(commands));
    }
    // Lets a session stuck waiting for a command go.
    void close_commands() {
        // Dropping the sender closes the command queue from this side.
        std::lock_guard lock(mutex_);
        commands_.reset();
    }

    // On the server's thread, each request as it arrives.
    std::optional<Answer> answer(const Request& request) {
        // The arrival time is taken before the lock, so time spent waiting on the mutex does not
        // count as network lateness.
        const auto at = Clock::now();
        std::lock_guard lock(mutex_);
        // Every target is recorded before it is answered, including unknown ones. The heartbeat
        // count therefore already includes the request being answered.
        arrivals_[request.target].push_back(at);
        if (request.target == kStartPath) {
            return start_answer();
        }
        if (request.target == kHeartbeatPath) {
            return heartbeat_answer();
        }
        if (request.target == kEndPath) {
            // The end request is half of the `ended` condition in `wait_until_over`, so waiters
            // must be woken here.
            changed_.notify_all();
            return Answer{204};
        }
        return Answer{404, "unknown path"};
    }

    // Only the first waiting state is kept: it is the start of the schedule that `report` measures
    // drift against. An offline state fails the run at once, with the latest diagnostic attached.
    void saw_state(const StateUpdate& state) {
        const auto at = Clock::now();
        std::lock_guard lock(mutex_);
        if (state == kWaiting && !waiting_at_) {
            waiting_at_ = at;
        } else if (state == kOffline) {
            fail_locked("the session went offline" + last_diagnostic_locked());
        }
    }
    void states_closed() {
        std::lock_guard lock(mutex_);
        states_closed_ = true;
        changed_.notify_all();
    }
    void diagnostic(std::string_view line) {
        std::lock_guard lock(mutex_);
        diagnostics_.emplace_back(line);
    }
    void cleaned_up() {
        std::lock_guard lock(mutex_);
        cleaned_up_ = true;
        changed_.notify_all();
    }
    // A session that returns without throwing still fails unless it both cleaned up and reached
    // the end path. `fail_locked` keeps an earlier failure if there was one.
    void session_returned(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        session_returned_ = true;
        if (error) {
            fail_locked("the session threw");
        } else if (!cleaned_up_ || count_locked(kEndPath) == 0) {
            fail_locked("the session ended without its end request" + last_diagnostic_locked());
        }
        changed_.notify_all();
    }

    // Waits until the session has told the server its end and cleaned up, then until the task
    // has returned; the failure's text if that does not happen by `deadline`.
    std::optional<std::string> wait_until_over(Clock::time_point deadline) {
        // Both phases share the same `deadline`. A failure recorded at any point satisfies both
        // predicates, so the wait ends early and that failure's text is returned. On success
        // `failure_` is empty, so `nullopt` comes back.
        std::unique_lock lock(mutex_);
        auto ended = [this] {
            return failure_ || (cleaned_up_ && count_locked(kEndPath) > 0);
        };
        auto returned = [this] {
            return failure_ || (session_returned_ && states_closed_);
        };
        if (!changed_.wait_until(lock, deadline, ended)) {
            return "no end of the session in time; heartbeats so far: " +
                   std::to_string(count_locked(kHeartbeatPath)) + last_diagnostic_locked();
        }
        if (!failure_ && !changed_.wait_until(lock, deadline, returned)) {
            return std::string("the session task did not return in time");
        }
        return failure_;
    }

    std::optional<Clock::time_point> waiting_at() const {
        std::lock_guard lock(mutex_);
        return waiting_at_;
    }
    std::vector<Clock::time_point> arrivals(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = arrivals_.find(path);
        return it == arrivals_.end() ? std::vector<Clock::time_point>{} : it->second;
    }

private:
    // The Cancel goes with the last heartbeat we want, before its answer: the next tick is a
    // period away when the session looks at its commands again, so no heartbeat follows it.
    Answer heartbeat_answer() {
        // `beat` is 1-based, because `answer` recorded this request first. With the default 100
        // ticks, heartbeats 1 and 2 are answered "waiting", heartbeats 3 to 100 "active", and the
        // 100th also queues the Cancel. Once `close_commands` has run, `commands_` is empty, and
        // no Cancel is attempted.
        const int beat = static_cast<int>(count_locked(kHeartbeatPath));
        if (beat == ticks_ && commands_ &&
            commands_->try_send(UiCommand::Cancel) != TrySend::Sent) {
            fail_locked("the Cancel command could not be sent");
        }
        return reply(beat <= kWaitingHeartbeats ? "waiting" : "active");
    }

    // The caller must already hold `mutex_`. A path that has never arrived counts as 0.
    std::size_t count_locked(const std::string& path) const {
        auto it = arrivals_.find(path);
        return it == arrivals_.end() ? 0 : it->second.size();
    }
    std::string last_diagnostic_locked() const {
        return diagnostics_.empty() ? std::string() : " (\"" + diagnostics_.back() + "\")";
    }
    // The first failure wins, so a later symptom of the same fault cannot hide its cause.
    void fail_locked(std::string why) {
        if (!failure_) {
            failure_ = std::move(why);
        }
        changed_.notify_all();
    }

    const int ticks_;
    // `mutable`, so the const readers `waiting_at` and `arrivals` can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Sender<UiCommand>> commands_;
    std::map<std::string, std::vector<Clock::time_point>> arrivals_;
    std::optional<Clock::time_point> waiting_at_;
    std::vector<std::string> diagnostics_;
    bool states_closed_ = false;
    bool cleaned_up_ = false;
    bool session_returned_ = false;
    std::optional<std::string> failure_;
};

// The loop ends when `receive` yields nothing, that is when the session drops its state sender.
// The completion handler in `Bench::start` then reports `states_closed`.
asio::awaitable<void> read_states(Receiver<StateUpdate> rx, Recorder& recorder) {
    while (auto state = co_await rx.receive()) {
        recorder.saw_state(*state);
    }
}

struct Drift {
    std::vector<double> ms; // tick k at index k - 1
    double median = 0;
    double min = 0;
    double max = 0;
    double slope = 0; // least squares, ms per tick
};

// Takes its argument by value because it sorts. For an even count it averages the two middle
// values: {3, 1, 4, 2} sorts to {1, 2, 3, 4} and gives 2.5.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A least-squares line through the points (k, d_k) with k = 1 … n, whose mean k is (n + 1) / 2.
// For {0, 1, 2}: the mean of k is 2 and of d is 1, the covariance sum is (−1)(−1) + 0 + (1)(1) =
// 2, and the variance sum is 2, so the slope is 1 ms per tick. A single value has zero variance
// and gives 0.
double slope_of(const std::vector<double>& values) {
    const double n = static_cast<double>(values.size());
    const double mean_k = (n + 1) / 2;
    double mean_d = 0;
    for (double d : values) {
        mean_d += d / n;
    }
    double covariance = 0;
    double variance = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double dk = static_cast<double>(i + 1) - mean_k;
        covariance += dk * (values[i] - mean_d);
        variance += dk * dk;
    }
    return variance > 0 ? covariance / variance : 0;
}

// Tick k falls due at `start + k * period`, and its drift is the k-th arrival minus that time.
// With a 50 ms period, a first heartbeat arriving 52 ms after `start` drifts +2 ms. Only the first
// `ticks` arrivals are read, so `beats` must hold at least that many, which `report` checks.
Drift drift_of(const std::vector<Clock::time_point>& beats, Clock::time_point start,
               Clock::duration period, int ticks) {
    Drift drift;
    for (int k = 1; k <= ticks; ++k) {
        drift.ms.push_back(
            Ms(beats[static_cast<std::size_t>(k - 1)] - (start + k * period)).count());
    }
    drift.median = median_of(drift.ms);
    drift.min = *std::min_element(drift.ms.begin(), drift.ms.end());
    drift.max = *std::max_element(drift.ms.begin(), drift.ms.end());
    drift.slope = slope_of(drift.ms);
    return drift;
}

struct Counts {
    std::size_t start = 0;
    std::size_t heartbeats = 0;
    std::size_t end = 0;
    std::size_t requests = 0;
    int handshakes = 0;
    int connections = 0;
};

void print(const Options& options, const Drift& drift, const Counts& counts) {
    std::printf("heartbeat period: %d ms\n", options.period_ms);
    std::printf("heartbeat ticks: %d\n", options.ticks);
    std::printf("heartbeat drift at tick 1: %.2f ms\n", drift.ms.front());
    std::printf("heartbeat drift at tick %d: %.2f ms\n", options.ticks, drift.ms.back());
    std::printf("heartbeat drift median: %.2f ms\n", drift.median);
    std::printf("heartbeat drift min: %.2f ms\n", drift.min);
    std::printf("heartbeat drift max: %.2f ms\n", drift.max);
    std::printf("heartbeat drift slope: %.4f ms/tick\n", drift.slope);
    std::printf("heartbeat tls handshakes: %d\n", counts.handshakes);
    std::printf("heartbeat connections: %d\n", counts.connections);
    std::printf("heartbeat requests: %zu\n", counts.requests);
    std::printf("heartbeat requests start: %zu\n", counts.start);
    std::printf("heartbeat requests heartbeat: %zu\n", counts.heartbeats);
    std::printf("heartbeat requests end: %zu\n", counts.end);
}

// Prints the reason and gives the exit status 1, so a caller can write `return fail(...)`.
int fail(const std::string& why) {
    std::fprintf(stderr, "pl-heartbeat-bench: %s\n", why.c_str());
    return 1;
}

// One session from its start to its cleaned-up end, and everything it needs on this side.
class Bench {
public:
    Bench(const Options& options, const fs::path& base, HttpsServer& server)
        : options_(options), base_(base), server_(server), recorder_(options.ticks) {
        // Routes every server request into the recorder. The destructor clears the handler so the
        // server can no longer call into a recorder that is being destroyed.
        server_.set_handler([this](const Request& request) { return recorder_.answer(request); });
    }
    // Closing the commands first releases a session blocked on a command. The footprint is then
    // cleaned up within the agent's stop wait plus one second, and the pool is stopped and joined
    // before the handler is cleared.
    ~Bench() {
        // However the run went, nothing of the session may outlive the program.
        recorder_.close_commands();
        footprint_->clean_up_now(timing().agent_stop_wait() + 1s);
        pool_.stop();
        pool_.join();
        server_.set_handler({});
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // The product schedule scaled down. At `period_ms` 50, every duration in it is a hundredth of
    // the product's.
    SessionTiming timing() const { return {options_.period_ms / kProductPeriodMs}; }

    // Each coroutine runs on its own strand of the two-thread pool, so the state reader and the
    // session proceed side by side. Each completion handler reports to the recorder, which is how
    // `wait` learns that they have finished.
    void start() {
        auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
        auto [state_tx, state_rx] = make_queue<StateUpdate>(kStateQueueCapacity);
        recorder_.set_commands(std::move(cmd_tx));
        asio::co_spawn(asio::make_strand(pool_), read_states(std::move(state_rx), recorder_),
                       [this](std::exception_ptr) { recorder_.states_closed(); });
        Orchestrator orchestrator{Walkin{}, std::move(cmd_rx), std::move(state_tx)};
        asio::co_spawn(asio::make_strand(pool_),
                       run_session(std::move(orchestrator), environment()),
                       [this](std::exception_ptr error) { recorder_.session_returned(error); });
    }

    std::optional<std::string> wait() {
        // The whole schedule plus 30 s of slack. If the heartbeat period comes out at 50 ms, 100
        // ticks allow 35 s before `wait` gives up.
        const auto bound = options_.ticks * timing().heartbeat_period() + 30s;
        return recorder_.wait_until_over(Clock::now() + bound);
    }

    // Needs the moment the waiting state was read and at least `ticks` heartbeats. Anything short
    // of that is reported as a failure with status 1, not as figures.
    int report() {
        const auto beats = recorder_.arrivals(kHeartbeatPath);
        // The loop fixes its schedule right after it has queued the waiting state, so the
        // moment the reader takes that state is the nearest outside view of the loop's start;
        // the start answer goes out before the agent is written and started, too early by that.
        const auto start = recorder_.waiting_at();
        if (!start) {
            return fail("no waiting state was seen");
        }
        if (beats.size() < static_cast<std::size_t>(options_.ticks)) {
            return fail("only " + std::to_string(beats.size()) + " heartbeats arrived");
        }
        const Counts counts{recorder_.arrivals(kStartPath).size(),
                            beats.size(),
                            recorder_.arrivals(kEndPath).size(),
                            server_.requests().size(),
                            server_.tls_handshakes(),
                            server_.connections()};
        print(options_, drift_of(beats, *start, timing().heartbeat_period(), options_.ticks),
              counts);
        return 0;
    }

private:
    // The footprint is the same object the destructor cleans up. The diagnostics and clean-up
    // callbacks run on the session's threads and reach only the locked recorder.
    SessionEnvironment environment() {
        SessionEnvironment env;
        env.api.base_url = server_.base_url();
        env.temp_base = base_;
        env.timing = timing();
        env.footprint = footprint_;
        env.diagnostics = [this](std::string_view line) {
            recorder_.diagnostic(line);
        };
        env.on_cleaned_up = [this] {
            recorder_.cleaned_up();
        };
        return env;
    }

    Options options_;
    fs::path base_;
    HttpsServer& server_;
    Recorder recorder_;
    // Shared with the session through `environment()`, so both sides see the same record of what
    // the session left behind.
    std::shared_ptr<agent::Footprint> footprint_ = std::make_shared<agent::Footprint>();
    // Last: its threads stop before anything they use goes.
    asio::thread_pool pool_{2};
};

// A child still there is a fault of the session's end; it is still ours to end.
bool end_left_children() {
    // Each child is killed and then reaped, so no zombie outlives the check. The result is whether
    // any child was found at all.
    const auto left = children_of(::getpid());
    for (pid_t pid : left) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return !left.empty();
}

// The scratch folder is declared first, so it is removed last, after the server and the bench have
// gone.
int run(const Options& options) {
    ScratchBase scratch;
    if (scratch.path().empty()) {
        return fail("no scratch folder");
    }
    std::unique_ptr<HttpsServer> server;
    try {
        // Construction can throw, so it is caught here and reported with the exception's text
        // instead of ending the program.
        server = std::make_unique<HttpsServer>(pki::trusted_server());
    } catch (const std::exception& error) {
        return fail(std::string("the HTTPS server did not start: ") + error.what());
    }
    int status = 0;
    {
        // The bench has its own scope, so its destructor stops the session and its agent before
        // any leftover children are looked for.
        Bench bench(options, scratch.path(), *server);
        bench.start();
        auto failure = bench.wait();
        status = failure ? fail(*failure) : bench.report();
    }
    // A child still running turns even a successful run into failure status 1.
    if (end_left_children()) {
        return fail("a child process was left running");
    }
    return status;
}

} // namespace

// Exit status 2 means a bad argument. Otherwise the status is whatever `run` returns.
int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: pl-heartbeat-bench [--period-ms=N] [--ticks=N]\n");
        return 2;
    }
    return run(*options);
}
