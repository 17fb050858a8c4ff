/*
 * Spawns a program with posix_spawn, pipes its standard output and error back, reads both pipes
 * until each ends, then reaps the child and reports its exit status. connect_sink decides per
 * stream whether the child gets the pipe's write end or no descriptor at all. Environment builds
 * an environ-style array from the current environment plus overrides; its strings must outlive the
 * spawn.
 */
#pragma once

// Runs a program as a child process and collects what it wrote: the POSIX form.
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "program_result.hpp"

extern char** environ;

namespace pl::test {

// For Missing the child's target descriptor is closed; otherwise the pipe's write end is
// duplicated onto it. For ClosedPipe the parent's read end is closed, so the child's writes find
// no reader. Opening /dev/null in its place gives the read loop an immediate end of file and keeps
// the later close valid.
inline void connect_sink(posix_spawn_file_actions_t* actions, Sink sink, int pipe_fds[2],
                         int target) {
    if (sink == Sink::Missing) {
        posix_spawn_file_actions_addclose(actions, target);
    } else {
        posix_spawn_file_actions_adddup2(actions, pipe_fds[1], target);
    }
    if (sink == Sink::ClosedPipe) {
        ::close(pipe_fds[0]);
        pipe_fds[0] = ::open("/dev/null", O_RDONLY);
    }
}

inline ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                                 Streams streams = {}, char** env = environ) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    connect_sink(&actions, streams.out, out_pipe, STDOUT_FILENO);
    connect_sink(&actions, streams.err, err_pipe, STDERR_FILENO);
    // Runs after the dup2 actions, so in the child only the target descriptors still refer to the
    // pipes.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent closed its write ends just above; otherwise read would never return zero after
    // the child exits.
    ProgramResult result;
    if (rc == 0) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0 && ::poll(fds, 2, -1) >= 0) {
            for (int i = 0; i < 2; ++i) {
                // Finished streams are set to -1, which poll ignores, so their revents stays zero.
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by a signal gives -1; a failed spawn keeps ProgramResult's default.
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

// Our environment with some variables replaced, for run_program's `env`; keep it alive while
// the child starts.
class Environment {
public:
    explicit Environment(const std::map<std::string, std::string>& overrides) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            // The name is the text before the first '='; an entry without '=' is compared whole.
            if (!overrides.contains(entry.substr(0, entry.find('=')))) {
                entries_.push_back(entry);
            }
        }
        for (const auto& [name, value] : overrides) {
            entries_.push_back(name + "=" + value);
        }
        // Pointers are taken only after entries_ stops growing, since push_back may move the
        // strings and their buffers.
        for (auto& entry : entries_) {
            pointers_.push_back(entry.data());
        }
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

} // namespace pl::test
