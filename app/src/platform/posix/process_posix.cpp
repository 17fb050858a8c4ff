#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.hpp"

extern char** environ;

namespace pl::platform {
namespace asio = boost::asio;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// glibc 2.36 declares its pidfd wrappers without C linkage for C++, so we call the kernel.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// The file actions and attributes of one start, released however the start ends.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int silence_output() {
        int rc =
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        return rc != 0
                   ? rc
                   : ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    }
    // Our sockets, pipes and event descriptors are none of the agent's business, and an
    // inherited connection would outlive our closing it.
    int close_inherited() { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }
    int change_folder(const std::filesystem::path& folder) {
        return ::posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
    }
    // A child inherits the calling thread's signal mask and every ignored signal (we ignore
    // SIGPIPE); the agent starts without either.
    int reset_signals() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = ::posix_spawnattr_setsigmask(&attributes_, &none);
        rc = rc != 0 ? rc : ::posix_spawnattr_setsigdefault(&attributes_, &all);
        return rc != 0 ? rc
                       : ::posix_spawnattr_setflags(&attributes_,
                                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

std::vector<char*> argument_vector(const std::filesystem::path& program,
                                   std::span<const std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace

// The pidfd of a child of ours. It names exactly this process, so neither a signal nor a
// wait can reach another one that later gets the same pid.
struct ChildProcess::Native {
    int pidfd;

    explicit Native(int child_pidfd) : pidfd(child_pidfd) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() {
        // Reaps the child if it has ended; a running one is left alone and keeps running.
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
        ::close(pidfd);
    }
};

struct ExitWaiter::State {
    asio::posix::stream_descriptor pidfd;
};

ExitWaiter::ExitWaiter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExitWaiter::ExitWaiter(ExitWaiter&&) noexcept = default;
ExitWaiter& ExitWaiter::operator=(ExitWaiter&&) noexcept = default;
ExitWaiter::~ExitWaiter() = default;

// A pidfd turns readable when its process has ended.
asio::awaitable<std::error_code> ExitWaiter::wait() {
    boost::system::error_code ec;
    co_await state_->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    co_return std::error_code(ec);
}

void ExitWaiter::cancel() {
    boost::system::error_code ignored;
    state_->pidfd.cancel(ignored);
}

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::error_code ChildProcess::terminate() {
    // An ended child that is not yet reaped still takes the signal without an error.
    if (send_signal(native_->pidfd, SIGKILL) != 0) {
        return last_error();
    }
    return {};
}

Expected<ExitWaiter, std::error_code> ChildProcess::exit_waiter(const asio::any_io_executor& ex) {
    // A copy of the pidfd, so the waiter and the handle each close their own.
    int copy = ::fcntl(native_->pidfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return fail(last_error());
    }
    auto state =
        std::make_unique<ExitWaiter::State>(ExitWaiter::State{asio::posix::stream_descriptor(ex)});
    boost::system::error_code ec;
    state->pidfd.assign(copy, ec);
    if (ec) {
        ::close(copy);
        return fail(std::error_code(ec));
    }
    return ExitWaiter(std::move(state));
}

Expected<ChildProcess, std::error_code>
spawn_silenced(const std::filesystem::path& program, std::span<const std::string> args,
               const std::filesystem::path& working_folder) {
    SpawnSetup setup;
    int rc = setup.silence_output();
    rc = rc != 0 ? rc : setup.close_inherited();
    rc = rc != 0 ? rc : setup.change_folder(working_folder);
    rc = rc != 0 ? rc : setup.reset_signals();
    if (rc != 0) {
        return fail(std::error_code(rc, std::system_category()));
    }
    std::vector<char*> argv = argument_vector(program, args);
    pid_t pid = -1;
    // glibc reports a failed chdir or exec here, from the child, before returning.
    rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                       environ);
    if (rc != 0) {
        return fail(std::error_code(rc, std::system_category()));
    }
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        // Without a pidfd we could neither wait for nor stop it safely.
        std::error_code error = last_error();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(error);
    }
    return ChildProcess(std::make_unique<ChildProcess::Native>(pidfd));
}

} // namespace pl::platform
