// Started in place of the agent, it writes how it was started to record.txt in its working
// folder, then says something on its standard output and error and, like the agent, stays
// running until killed (unless PL_RECORDER_EXIT is set). On Windows it can first start a
// child of its own (PL_RECORDER_GRANDCHILD).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

void wait_forever();

// Writes the record, says something on both output streams and, like the agent, stays.
int publish_and_stay(const std::string& record) {
    { std::ofstream("record.tmp") << record; }
    // Appears whole, so the test never reads half a record.
    std::filesystem::rename("record.tmp", "record.txt");

    std::puts("recorder: standard output");
    std::fputs("recorder: standard error\n", stderr);
    std::fflush(nullptr);
    if (std::getenv("PL_RECORDER_EXIT") != nullptr) {
        return 0;
    }
    wait_forever();
    return 0;
}

} // namespace

#if defined(_WIN32)
#include <windows.h>

namespace {

void wait_forever() {
    for (;;) {
        Sleep(INFINITE);
    }
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string describe_handle(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return "none";
    }
    switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
        return "char"; // the null device (or a console)
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_DISK:
        return "disk";
    default:
        return "unknown";
    }
}

bool in_a_job() {
    BOOL in_job = FALSE;
    return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// With PL_RECORDER_GRANDCHILD set, the agent's stand-in starts a copy of itself as its first
// act, as an agent might: in the folder "grandchild", with the one argument "grandchild".
// Its pid, or 0.
DWORD start_grandchild(int argc, wchar_t** argv) {
    if (GetEnvironmentVariableW(L"PL_RECORDER_GRANDCHILD", nullptr, 0) == 0 || argc != 2 ||
        std::wstring_view(argv[1]) != L"run") {
        return 0;
    }
    CreateDirectoryW(L"grandchild", nullptr);
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring line = L"\"" + std::wstring(self) + L"\" grandchild";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"grandchild",
                        &startup, &started)) {
        return 0;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return started.dwProcessId;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const bool started_in_job = in_a_job();
    const DWORD grandchild = start_grandchild(argc, argv);
    std::ostringstream record;
    record << "in job: " << (started_in_job ? "yes" : "no") << '\n';
    record << "grandchild: " << grandchild << '\n';
    for (int i = 0; i < argc; ++i) {
        record << "arg: " << utf8(argv[i]) << '\n';
    }
    record << "command line: " << utf8(GetCommandLineW()) << '\n';
    wchar_t cwd[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, cwd);
    record << "cwd: " << utf8(cwd) << '\n';
    record << "pid: " << GetCurrentProcessId() << '\n';
    record << "out: " << describe_handle(STD_OUTPUT_HANDLE) << '\n';
    record << "err: " << describe_handle(STD_ERROR_HANDLE) << '\n';
    return publish_and_stay(record.str());
}
#else
#include <sys/stat.h>
#include <unistd.h>

namespace {

void wait_forever() {
    for (;;) {
        ::pause();
    }
}

std::string describe_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return "closed";
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void copy_signal_lines(std::ostream& out) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
            out << line << '\n';
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::ostringstream record;
    for (int i = 0; i < argc; ++i) {
        record << "arg: " << argv[i] << '\n';
    }
    char cwd[4096] = {};
    record << "cwd: " << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << '\n';
    record << "pid: " << ::getpid() << '\n';
    for (int fd = 0; fd < 3; ++fd) {
        record << "fd" << fd << ": " << describe_fd(fd) << '\n';
    }
    int inherited = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        inherited += describe_fd(fd) != "closed" ? 1 : 0;
    }
    record << "inherited: " << inherited << '\n';
    const char* probe = std::getenv("PL_RECORDER_PROBE");
    record << "probe: " << (probe != nullptr ? probe : "-") << '\n';
    copy_signal_lines(record);
    return publish_and_stay(record.str());
}
#endif
