#include <string>
#include <windows.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/process.hpp"

namespace pl::platform {
namespace asio = boost::asio;

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

std::wstring wide(std::string_view utf8_text) {
    if (utf8_text.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), static_cast<int>(utf8_text.size()),
                                nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), static_cast<int>(utf8_text.size()),
                        out.data(), n);
    return out;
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
        append_quoted(line, wide(arg));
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
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = null_device.get();
    startup.hStdError = null_device.get();

    std::wstring line = command_line(program, args);
    PROCESS_INFORMATION started{};
    // No creation flags, no window-show setting, no job; the environment is ours.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        working_folder.c_str(), &startup, &started)) {
        return fail(last_error());
    }
    CloseHandle(started.hThread);
    return ChildProcess(std::make_unique<ChildProcess::Native>(started.hProcess));
}

} // namespace pl::platform
