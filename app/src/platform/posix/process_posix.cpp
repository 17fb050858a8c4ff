#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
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

// Everything the child needs, made before it exists: between the fork and the exec it may
// only make async-signal-safe calls.
struct StartPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* folder;
    pid_t parent;     // our pid, taken before the fork
    int error_report; // write end of a close-on-exec pipe, at 3 or above
};

// The child's failure reaches the parent as the errno on the pipe; a started program closes
// it unwritten.
constexpr int kReportFd = 3;

[[noreturn]] void report_and_exit(int error, int fd = kReportFd) {
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Output to the null device, standard input left as ours. A parent with fd 1 closed gets
// the device there straight away.
bool silence_output() {
    int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device < 0) {
        return false;
    }
    if (null_device != STDOUT_FILENO) {
        if (::dup2(null_device, STDOUT_FILENO) < 0) {
            return false;
        }
        ::close(null_device);
    }
    return ::dup2(STDOUT_FILENO, STDERR_FILENO) >= 0;
}

// A child inherits the calling thread's signal mask and every ignored signal (we ignore
// SIGPIPE); the program starts without either. The spawning thread blocks everything, so no
// handler of ours runs in the child before this.
bool reset_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        // Refused for SIGKILL, SIGSTOP and the C library's own; none of those matter.
        ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// The child, from the fork to the exec.
[[noreturn]] void become_program(const StartPlan& plan) {
    if (plan.error_report != kReportFd && ::dup3(plan.error_report, kReportFd, O_CLOEXEC) < 0) {
        report_and_exit(errno, plan.error_report);
    }
    // Killed when the thread that started it ends, which lives as long as we do: the agent
    // never outlives us, even when we are killed or crash.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        report_and_exit(errno);
    }
    // Had we already died before that, the signal would never come.
    if (::getppid() != plan.parent) {
        ::_exit(127);
    }
    if (!silence_output()) {
        report_and_exit(errno);
    }
    // Our sockets, pipes and event descriptors are none of the agent's business, and an
    // inherited connection would outlive our closing it. The report pipe closes on exec.
    if (::close_range(kReportFd + 1, ~0U, 0) != 0 || ::chdir(plan.folder) != 0 ||
        !reset_signals()) {
        report_and_exit(errno);
    }
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(errno);
}

// A close-on-exec pipe whose ends close with it; the write end sits at 3 or above, so the
// child's standard streams never overwrite it.
class ReportPipe {
public:
    std::error_code open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return last_error();
        }
        read_ = fds[0];
        write_ = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kReportFd);
        std::error_code error = write_ < 0 ? last_error() : std::error_code();
        ::close(fds[1]);
        return error;
    }
    ReportPipe() = default;
    ReportPipe(const ReportPipe&) = delete;
    ReportPipe& operator=(const ReportPipe&) = delete;
    ~ReportPipe() {
        close_write();
        if (read_ >= 0) {
            ::close(read_);
        }
    }
    int write_end() const { return write_; }
    void close_write() {
        if (write_ >= 0) {
            ::close(write_);
            write_ = -1;
        }
    }
    // The child's errno, or 0 once its exec has closed the pipe.
    int child_error() const {
        int error = 0;
        ssize_t n = 0;
        do {
            n = ::read(read_, &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        return n == sizeof error ? error : n < 0 ? errno : 0;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

// vfork: the child borrows our memory until its exec, so a large program (ours, with its web
// view) copies nothing and runs no fork handlers; this thread waits meanwhile.
pid_t fork_into(const StartPlan& plan) {
    pid_t pid = ::vfork();
    if (pid == 0) {
        become_program(plan);
    }
    return pid;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Starts the child from the calling thread; gives its pidfd.
Expected<int, std::error_code> start_child(StartPlan plan) {
    ReportPipe report;
    if (std::error_code error = report.open()) {
        return fail(error);
    }
    plan.error_report = report.write_end();
    plan.parent = ::getpid();
    pid_t pid = fork_into(plan);
    if (pid < 0) {
        return fail(last_error());
    }
    report.close_write();
    if (int error = report.child_error(); error != 0) {
        // It has exited already, unless the pipe itself failed.
        ::kill(pid, SIGKILL);
        reap(pid);
        return fail(std::error_code(error, std::system_category()));
    }
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        // Without a pidfd we could neither wait for nor stop it safely.
        std::error_code error = last_error();
        ::kill(pid, SIGKILL);
        reap(pid);
        return fail(error);
    }
    return pidfd;
}

// Starts every child from one thread of its own. A child's parent-death signal fires when
// the thread that started it ends, not the process, so that thread is made on first use and
// never ends; callers wait for it, one start at a time.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: the thread may still wait on it while the process exits.
        static Spawner* spawner = new Spawner;
        return *spawner;
    }

    Expected<int, std::error_code> start(const StartPlan& plan) {
        std::unique_lock lock(mutex_);
        if (std::error_code error = ensure_thread()) {
            return fail(error);
        }
        changed_.wait(lock, [&] { return job_ == nullptr; });
        Job job{plan, fail(std::error_code()), false};
        job_ = &job;
        changed_.notify_all();
        changed_.wait(lock, [&] { return job.done; });
        return std::move(job.result);
    }

private:
    struct Job {
        const StartPlan& plan;
        Expected<int, std::error_code> result;
        bool done;
    };

    std::error_code ensure_thread() {
        if (running_) {
            return {};
        }
        pthread_t thread;
        if (int rc = ::pthread_create(&thread, nullptr, &Spawner::thread_main, this); rc != 0) {
            return {rc, std::system_category()};
        }
        ::pthread_detach(thread);
        running_ = true;
        return {};
    }

    static void* thread_main(void* self) {
        // No signal handler of ours may run here, nor in a child before it resets them.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        static_cast<Spawner*>(self)->serve();
        return nullptr;
    }

    [[noreturn]] void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return job_ != nullptr && !job_->done; });
            Job& job = *job_;
            lock.unlock();
            auto result = start_child(job.plan);
            lock.lock();
            job.result = std::move(result);
            job.done = true;
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Job* job_ = nullptr;
    bool running_ = false;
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
    std::vector<char*> argv = argument_vector(program, args);
    const StartPlan plan{program.c_str(), argv.data(), environ, working_folder.c_str(), -1, -1};
    auto pidfd = Spawner::instance().start(plan);
    if (!pidfd) {
        return fail(pidfd.error());
    }
    return ChildProcess(std::make_unique<ChildProcess::Native>(*pidfd));
}

} // namespace pl::platform
