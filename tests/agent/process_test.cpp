#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/agent_process.hpp"
#include "child_process.hpp"
#include "run_coroutine.hpp"
#include "scratch_folder.hpp"

extern char** environ;

namespace pl::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: these only keep a broken test from hanging.
constexpr auto kPatience = 20s;
// How much later than its bound the stop may return on a busy machine.
constexpr auto kSlack = 2s;

// What the recorder wrote about how it was started.
struct Record {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
    pid_t pid() const { return std::stoi(values.at("pid")); }
};

std::optional<Record> wait_for_record(const fs::path& folder) {
    const auto give_up = Clock::now() + kPatience;
    while (!fs::exists(folder / "record.txt")) {
        if (Clock::now() > give_up) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    Record record;
    std::ifstream in(folder / "record.txt");
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "arg") {
            record.args.push_back(value);
        } else {
            record.values[key] = value;
        }
    }
    return record;
}

std::string describe(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string describe_path(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? describe(st) : "missing";
}

std::string describe_fd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? describe(st) : "closed";
}

// A signal set as /proc/<pid>/status shows it: hexadecimal, signal n at bit n - 1.
unsigned long long signal_set(const std::string& hex) {
    return std::stoull(hex, nullptr, 16);
}

// The state letter of /proc/<pid>/stat: 'Z' for an unreaped child that has ended; none for
// a process that is gone.
std::optional<char> process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(") ") == std::string::npos) {
        return std::nullopt;
    }
    return stat[stat.rfind(") ") + 2];
}

// Whether `pid` has ended (or is gone) within `limit`.
bool ends_within(pid_t pid, Clock::duration limit) {
    const auto give_up = Clock::now() + limit;
    for (auto state = process_state(pid); state && *state != 'Z'; state = process_state(pid)) {
        if (Clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool wait_until_ended(pid_t pid) {
    return ends_within(pid, kPatience);
}

// While it lives, processes orphaned below this one become its children, so a test can reap
// the agent of a program it killed.
class AdoptOrphans {
public:
    AdoptOrphans() : adopting_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;
    bool adopting() const { return adopting_; }

private:
    bool adopting_;
};

// A program of ours that starts `program` through the platform layer and stays running
// until killed, at the latest when it is dropped.
test::Child start_spawner(const fs::path& program, const fs::path& folder) {
    return test::Child::spawn(PL_SPAWNER_EXE, {program.string(), folder.string()}, {});
}

using test::run_on_pool;

class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(workdir_); }
    void TearDown() override {
        ::unsetenv("PL_RECORDER_PROBE");
        ::unsetenv("PL_RECORDER_EXIT");
        end_leftover_recorder();
    }

    // A test that failed half-way must not leave its agent running. The pid is checked to
    // still be a process in our work folder before it is killed.
    void end_leftover_recorder() {
        std::ifstream in(workdir_ / "record.txt");
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("pid: ")) {
                continue;
            }
            const pid_t pid = std::stoi(line.substr(5));
            std::error_code ec;
            const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
            if (!ec && cwd == workdir_) {
                ::kill(pid, SIGKILL);
            }
        }
    }

    // The recording helper takes the agent's place.
    void install_recorder() { fs::copy_file(PL_RECORDER_EXE, workdir_ / "meshagent64.exe"); }

    AgentChild spawn_recorder() {
        install_recorder();
        auto child = spawn_agent(workdir_);
        EXPECT_TRUE(child.has_value()) << child.error().text();
        return std::move(child).value();
    }

    test::ScratchFolder scratch_;
    fs::path workdir_ = scratch_.path() / "pl-helpdock-s1";
};

TEST_F(AgentProcess, StartsWithItsFullPathAndRunInTheWorkFolderWithOutputDiscarded) {
    ::setenv("PL_RECORDER_PROBE", "inherited", 1);
    // Standard input is passed on as it is: make ours something recognisable.
    const fs::path input = scratch_.path() / "input.txt";
    std::ofstream(input) << "input";
    int saved_stdin = ::dup(STDIN_FILENO);
    int input_fd = ::open(input.c_str(), O_RDONLY);
    ::dup2(input_fd, STDIN_FILENO);
    const std::string our_stdin = describe_fd(STDIN_FILENO);

    install_recorder();
    auto child = spawn_agent(workdir_);

    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::close(input_fd);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.has_value());

    EXPECT_EQ(record->args,
              (std::vector<std::string>{(workdir_ / "meshagent64.exe").string(), "run"}));
    EXPECT_EQ(record->values["cwd"], workdir_.string());
    EXPECT_EQ(record->values["fd0"], our_stdin);
    EXPECT_EQ(record->values["fd1"], describe_path("/dev/null"));
    EXPECT_EQ(record->values["fd2"], describe_path("/dev/null"));
    EXPECT_EQ(record->values["probe"], "inherited");
    // Nothing else of ours, not even `input_fd`, which was open and inheritable at the start.
    EXPECT_EQ(record->values["inherited"], "0");

    run_on_pool(stop_agent(std::move(child).value()));
}

TEST_F(AgentProcess, StartsWithNoSignalBlockedOrIgnoredWhateverTheCallingThreadHas) {
    // The calling thread may block signals, and the program ignores SIGPIPE.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::optional<AgentChild> child;
    std::thread worker([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        child = spawn_recorder();
    });
    worker.join();
    std::signal(SIGPIPE, previous);

    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(signal_set(record->values["SigBlk"]), 0U);
    // glibc itself leaves its two internal signals ignored; the agent's own are what count.
    EXPECT_EQ(signal_set(record->values["SigIgn"]) & (1ULL << (SIGPIPE - 1)), 0U);

    run_on_pool(stop_agent(std::move(*child)));
}

TEST_F(AgentProcess, DroppingTheHandleLeavesTheAgentRunning) {
    pid_t pid = -1;
    {
        AgentChild child = spawn_recorder();
        auto record = wait_for_record(workdir_);
        ASSERT_TRUE(record.has_value());
        pid = record->pid();
    }
    const auto state = process_state(pid);
    EXPECT_TRUE(state.has_value() && *state != 'Z') << (state ? *state : '-');

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(AgentProcess, SpawnFailuresAreReportedWithTheSystemsError) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& workdir);
        std::errc error;
    };
    const Case cases[] = {
        {"no agent file", [](const fs::path&) {}, std::errc::no_such_file_or_directory},
        {"not a program",
         [](const fs::path& dir) {
             std::ofstream(dir / "meshagent64.exe") << "MZ, but not for this system";
             fs::permissions(dir / "meshagent64.exe", fs::perms::owner_all);
         },
         std::errc::executable_format_error},
        {"a folder in its place",
         [](const fs::path& dir) { fs::create_directory(dir / "meshagent64.exe"); },
         std::errc::permission_denied},
        {"no work folder", [](const fs::path& dir) { fs::remove_all(dir); },
         std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(workdir_);
        fs::create_directory(workdir_);
        c.prepare(workdir_);

        auto child = spawn_agent(workdir_);

        ASSERT_FALSE(child.has_value());
        ASSERT_TRUE(child.error().is<AgentError::Spawn>());
        EXPECT_EQ(std::get<AgentError::Spawn>(child.error().kind).error, c.error);
        EXPECT_EQ(child.error().text(),
                  "failed to spawn meshagent64.exe: " + std::make_error_code(c.error).message());
    }
}

TEST_F(AgentProcess, StopKillsARunningAgentAndReapsIt) {
    AgentChild child = spawn_recorder();
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.has_value());

    const auto start = Clock::now();
    run_on_pool(stop_agent(std::move(child)));

    EXPECT_LT(Clock::now() - start, kStopWait);
    EXPECT_EQ(process_state(record->pid()), std::nullopt);
}

TEST_F(AgentProcess, StopReturnsAtOnceForAnAgentThatHasAlreadyEnded) {
    ::setenv("PL_RECORDER_EXIT", "1", 1);
    AgentChild child = spawn_recorder();
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(wait_until_ended(record->pid()));

    const auto start = Clock::now();
    run_on_pool(stop_agent(std::move(child)));

    EXPECT_LT(Clock::now() - start, kStopWait);
    EXPECT_EQ(process_state(record->pid()), std::nullopt);
}

// SIGKILL cannot be ignored, and as root no process is out of reach, so a real agent that
// outlives its kill cannot be made here. The wait that follows the kill is tested instead,
// on a real agent that nobody kills.
TEST_F(AgentProcess, TheWaitAfterTheKillGivesUpAfterThreeSeconds) {
    AgentChild child = spawn_recorder();
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.has_value());

    const auto start = Clock::now();
    const bool ended = run_on_pool(wait_for_exit(child, kStopWait));
    const auto waited = Clock::now() - start;

    EXPECT_FALSE(ended);
    EXPECT_GE(waited, kStopWait);
    EXPECT_LT(waited, kStopWait + kSlack);
    EXPECT_EQ(process_state(record->pid()), 'S');

    run_on_pool(stop_agent(std::move(child)));
}

// Killed, or crashed, we never run stop_agent: the agent must end with us all the same.
TEST_F(AgentProcess, EndsWithinASecondWhenTheProgramThatStartedItIsKilled) {
    AdoptOrphans adopt;
    ASSERT_TRUE(adopt.adopting());
    install_recorder();
    test::Child program = start_spawner(workdir_ / "meshagent64.exe", workdir_);
    ASSERT_TRUE(program.started());
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.has_value());

    program.kill();

    EXPECT_TRUE(ends_within(record->pid(), 1s)) << "the agent outlived the program";
    // Ours now, so its pid cannot have been given to another process.
    ::kill(record->pid(), SIGKILL);
    ::waitpid(record->pid(), nullptr, 0);
}

// The end of the thread that started a child is what the kernel ties the child to, not the
// end of the process; the session's thread may come and go.
TEST_F(AgentProcess, KeepsRunningWhenTheThreadThatStartedItEnds) {
    std::optional<AgentChild> child;
    std::optional<Record> record;
    pid_t starter_id = -1;
    // The agent is seen running before its starter ends.
    std::thread starter([&] {
        starter_id = ::gettid();
        child = spawn_recorder();
        record = wait_for_record(workdir_);
    });
    starter.join();
    ASSERT_TRUE(record.has_value());
    // Once the thread has left the process, whatever its end sends has been sent.
    const fs::path starter_task = "/proc/self/task/" + std::to_string(starter_id);
    const auto give_up = Clock::now() + kPatience;
    while (fs::exists(starter_task) && Clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(fs::exists(starter_task));

    EXPECT_FALSE(ends_within(record->pid(), 1s)) << "the agent ended with its thread";

    run_on_pool(stop_agent(std::move(*child)));
}

} // namespace
} // namespace pl::agent
