#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/process.hpp"
#include "platform/windows/wide_text.hpp"

namespace pl::platform {
namespace asio = boost::asio;

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// One argument as the C run time of the child splits it again: quoted, with backslashes
// doubled only where they come before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::filesystem::path& program, std::span<const std::string> args) {
    std::wstring line;
    append_quoted(line, program.native());
    for (const std::string& arg : args) {
        line += L' ';
        append_quoted(line, wide_from_utf8(arg));
    }
    return line;
}

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE h) : h_(h) {}
    ~OwnedHandle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// The null device, inheritable, for the child's standard output and error.
HANDLE open_null_device() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What the agent starts with: the handles it is given, and no others (without a list every
// inheritable handle of ours, our sockets to the support server among them, would live on in
// the agent); and the job, if any, which it is then in from its first instruction, so that a
// child it starts at once is in it too.
class StartAttributes {
public:
    static Expected<StartAttributes, std::error_code> make(std::vector<HANDLE> candidates,
                                                           HANDLE job) {
        StartAttributes attributes;
        for (HANDLE h : candidates) {
            DWORD flags = 0;
            const bool inheritable = h != nullptr && h != INVALID_HANDLE_VALUE &&
                                     GetHandleInformation(h, &flags) &&
                                     (flags & HANDLE_FLAG_INHERIT) != 0;
            auto& handles = attributes.handles_;
            if (inheritable && std::find(handles.begin(), handles.end(), h) == handles.end()) {
                handles.push_back(h);
            }
        }
        if (job != nullptr) {
            attributes.jobs_.push_back(job);
        }
        const DWORD count = attributes.jobs_.empty() ? 1 : 2;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        attributes.storage_.resize(size);
        if (!InitializeProcThreadAttributeList(attributes.get(), count, 0, &size)) {
            return fail(last_error());
        }
        attributes.initialized_ = true;
        if (!attributes.add(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, attributes.handles_) ||
            (!attributes.jobs_.empty() &&
             !attributes.add(PROC_THREAD_ATTRIBUTE_JOB_LIST, attributes.jobs_))) {
            return fail(last_error());
        }
        return attributes;
    }
    StartAttributes(StartAttributes&& other) noexcept
        : handles_(std::move(other.handles_)), jobs_(std::move(other.jobs_)),
          storage_(std::move(other.storage_)),
          initialized_(std::exchange(other.initialized_, false)) {}
    StartAttributes& operator=(StartAttributes&&) = delete;
    ~StartAttributes() {
        if (initialized_) {
            DeleteProcThreadAttributeList(get());
        }
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    StartAttributes() = default;
    bool add(DWORD_PTR attribute, std::vector<HANDLE>& values) {
        return UpdateProcThreadAttribute(get(), 0, attribute, values.data(),
                                         values.size() * sizeof(HANDLE), nullptr, nullptr);
    }

    // The attribute list points into these, which keep their storage when moved.
    std::vector<HANDLE> handles_;
    std::vector<HANDLE> jobs_;
    std::vector<std::byte> storage_;
    bool initialized_ = false;
};

// Every agent of ours goes into this job, which kills what is in it once its last handle is
// closed. Only we hold that handle (it is not inheritable) and never close it: when we end,
// however we end, the system closes it and the agent goes with us. Made once, on first use.
HANDLE lifetime_job() {
    static const HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made != nullptr && !SetInformationJobObject(made, JobObjectExtendedLimitInformation,
                                                        &limits, sizeof limits)) {
            CloseHandle(made);
            made = nullptr;
        }
        return made;
    }();
    return job;
}

// Without the job (it could not be made, or we run in a job that refuses another) the agent
// still runs, only no longer tied to us; that is no reason to fail its start.
void tie_to_us(HANDLE process) {
    if (HANDLE job = lifetime_job(); job != nullptr) {
        (void)AssignProcessToJobObject(job, process);
    }
}

// Standard output and error to `null_device`, standard input ours; in `job` when given.
Expected<PROCESS_INFORMATION, std::error_code>
start_process(const std::filesystem::path& program, std::span<const std::string> args,
              const std::filesystem::path& working_folder, HANDLE null_device, HANDLE job) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    auto attributes = StartAttributes::make({null_device, input}, job);
    if (!attributes) {
        return fail(attributes.error());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = null_device;
    startup.StartupInfo.hStdError = null_device;
    startup.lpAttributeList = attributes->get();

    std::wstring line = command_line(program, args);
    PROCESS_INFORMATION started{};
    // No window-show setting; the environment is ours. EXTENDED_STARTUPINFO_PRESENT only says
    // that the attribute list is there; it changes nothing about the agent.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, working_folder.c_str(),
                        &startup.StartupInfo, &started)) {
        return fail(last_error());
    }
    return started;
}

} // namespace

struct ChildProcess::Native {
    HANDLE process;

    explicit Native(HANDLE h) : process(h) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() { CloseHandle(process); }
};

struct ExitWaiter::State {
    asio::windows::object_handle process;
};

ExitWaiter::ExitWaiter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExitWaiter::ExitWaiter(ExitWaiter&&) noexcept = default;
ExitWaiter& ExitWaiter::operator=(ExitWaiter&&) noexcept = default;
ExitWaiter::~ExitWaiter() = default;

asio::awaitable<std::error_code> ExitWaiter::wait() {
    boost::system::error_code ec;
    co_await state_->process.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::error_code(ec);
}

// object_handle ignores per-operation cancellation in Boost 1.81; cancelling the object works.
void ExitWaiter::cancel() {
    boost::system::error_code ignored;
    state_->process.cancel(ignored);
}

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::error_code ChildProcess::terminate() {
    if (TerminateProcess(native_->process, 1)) {
        return {};
    }
    std::error_code error = last_error();
    // Windows refuses to terminate a process that has already ended; that is no failure.
    if (WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0) {
        return {};
    }
    return error;
}

Expected<ExitWaiter, std::error_code> ChildProcess::exit_waiter(const asio::any_io_executor& ex) {
    // The waiter closes its handle itself, so it gets a copy of ours.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), native_->process, GetCurrentProcess(), &copy,
                         SYNCHRONIZE, FALSE, 0)) {
        return fail(last_error());
    }
    auto state =
        std::make_unique<ExitWaiter::State>(ExitWaiter::State{asio::windows::object_handle(ex)});
    boost::system::error_code ec;
    state->process.assign(copy, ec);
    if (ec) {
        CloseHandle(copy);
        return fail(std::error_code(ec));
    }
    return ExitWaiter(std::move(state));
}

Expected<ChildProcess, std::error_code>
spawn_silenced(const std::filesystem::path& program, std::span<const std::string> args,
               const std::filesystem::path& working_folder) {
    OwnedHandle null_device(open_null_device());
    if (!null_device.valid()) {
        return fail(last_error());
    }
    HANDLE job = lifetime_job();
    auto started = start_process(program, args, working_folder, null_device.get(), job);
    if (!started && job != nullptr) {
        // A system without the job list, or a job of ours that refuses another, must not keep
        // the agent from starting: it starts as it did before there was the list, and joins
        // the job afterwards if it can.
        started = start_process(program, args, working_folder, null_device.get(), nullptr);
        if (started) {
            tie_to_us(started->hProcess);
        }
    }
    if (!started) {
        return fail(started.error());
    }
    CloseHandle(started->hThread);
    return ChildProcess(std::make_unique<ChildProcess::Native>(started->hProcess));
}

} // namespace pl::platform
