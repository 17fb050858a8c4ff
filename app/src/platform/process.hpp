#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"

namespace pl::platform {

// Waits for one child process to end. Created per wait, bound to one executor.
class ExitWaiter {
public:
    struct State;
    explicit ExitWaiter(std::unique_ptr<State> state);
    ExitWaiter(ExitWaiter&&) noexcept;
    ExitWaiter& operator=(ExitWaiter&&) noexcept;
    ~ExitWaiter();

    // Completes without an error once the process has ended (at once if it already has), or
    // with operation_aborted after cancel().
    boost::asio::awaitable<std::error_code> wait();
    void cancel();

private:
    std::unique_ptr<State> state_;
};

// A started child process. Dropping it gives up the handle and never ends the process.
class ChildProcess {
public:
    struct Native;
    explicit ChildProcess(std::unique_ptr<Native> native);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    // Forced termination (POSIX: SIGKILL; Windows: exit code 1). A process that has already
    // ended is not an error.
    std::error_code terminate();

    Expected<ExitWaiter, std::error_code> exit_waiter(const boost::asio::any_io_executor& ex);

private:
    std::unique_ptr<Native> native_;
};

// Starts `program` (an absolute path) with `args` in `working_folder`. Standard output and
// error go to the null device; standard input and the environment are ours. No creation
// flags; the call does not wait for the program. The program does not outlive ours, however
// ours ends (POSIX: killed when we end; Windows: in a job that ends with us).
Expected<ChildProcess, std::error_code> spawn_silenced(const std::filesystem::path& program,
                                                       std::span<const std::string> args,
                                                       const std::filesystem::path& working_folder);

} // namespace pl::platform
