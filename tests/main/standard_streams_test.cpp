// The program started with some of its standard descriptors closed. It is held in its first
// write, to a pipe we filled beforehand, so that what its descriptors are can be read from
// /proc while it runs; then the pipe is drained and the program ends as usual.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"
#include "scratch_folder.hpp"

namespace pl {
namespace {

namespace fs = std::filesystem;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    std::size_t filled = 0; // bytes put in before the program started
};

// A pipe that takes no more: the program's next write to it waits until we read.
Pipe full_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    Pipe pipe{fds[0], fds[1]};
    ::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK);
    const std::array<char, 4096> chunk{};
    for (ssize_t n = 0; n >= 0 || errno == EINTR;) {
        n = ::write(pipe.write_end, chunk.data(), chunk.size());
        pipe.filled += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ::fcntl(pipe.write_end, F_SETFL, 0);
    return pipe;
}

// The system call the process waits in, as /proc shows it: number and first argument.
std::string waiting_in(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string first;
    in >> number >> first;
    return number + " " + first;
}

std::string descriptor_target(pid_t pid, int fd) {
    std::error_code ec;
    const auto target =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "closed" : target.string();
}

struct HeldRun {
    int exit_status = -1;
    std::string written;                // to the stream we held it on, after our filling
    std::map<int, std::string> targets; // of the closed descriptors, while it was held
};

// Starts the program with `closed` descriptors closed and `held` on a full pipe, waits until it
// writes there, reads what the closed numbers are, then lets it finish.
HeldRun run_held(const std::vector<std::string>& args, const std::vector<int>& closed, int held,
                 char** env) {
    Pipe pipe = full_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.write_end, held);
    for (const int fd : closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<char*> argv{const_cast<char*>(PL_HELPDOCK_EXE)};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, PL_HELPDOCK_EXE, &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe.write_end);
    HeldRun run;
    if (rc != 0) {
        ::close(pipe.read_end);
        return run;
    }
    const std::string blocked_write = "1 0x" + std::to_string(held);
    int status = 0;
    while (waiting_in(pid) != blocked_write && ::waitpid(pid, &status, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const int fd : closed) {
        run.targets[fd] = descriptor_target(pid, fd);
    }
    std::string all;
    std::array<char, 4096> buffer{};
    for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) {
        n = ::read(pipe.read_end, buffer.data(), buffer.size());
        all.append(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(pipe.read_end);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.written = all.substr(std::min(pipe.filled, all.size()));
    return run;
}

TEST(ClosedStandardDescriptors, AreTheNullDeviceWhileTheProgramRuns) {
    test::ScratchFolder temp;
    test::Environment env({{"TMPDIR", temp.path().string()}});
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> closed;
        int held;
        int exit_status;
        std::string last_line;
    } cases[] = {
        {"self-test, held on its output", {"--self-test"}, {0, 2}, 1, 0, "PASS\n"},
        {"command-line error, held on its error stream",
         {"--mode=bogus"},
         {0, 1},
         2,
         2,
         "error: unknown mode 'bogus' (expected walkin or permanent)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HeldRun run = run_held(c.args, c.closed, c.held, env.get());
        for (const int fd : c.closed) {
            EXPECT_EQ(run.targets.at(fd), "/dev/null") << "descriptor " << fd;
        }
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_TRUE(run.written.ends_with(c.last_line)) << run.written;
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

} // namespace
} // namespace pl
