#pragma once

// Runs a program as a child process and collects what it wrote: the Windows form (also
// under Wine, where the build's Unix paths are reached through drive Z:).
#include <cwctype>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <windows.h>

#include "program_result.hpp"

namespace pl::test {

inline std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

// A path as the build wrote it (a Unix path when built for Wine) as Windows names it.
inline std::wstring windows_path(std::string_view path) {
    std::wstring out = widen(path);
    if (out.starts_with(L'/')) {
        out.insert(0, L"Z:");
    }
    for (wchar_t& c : out) {
        c = c == L'/' ? L'\\' : c;
    }
    return out;
}

// The read end stays ours; the write end is inheritable for the child.
class CapturePipe {
public:
    CapturePipe() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (CreatePipe(&read_, &write_, &inherit, 0)) {
            SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
        }
    }
    ~CapturePipe() {
        close_read();
        close_write();
    }
    CapturePipe(const CapturePipe&) = delete;
    CapturePipe& operator=(const CapturePipe&) = delete;

    HANDLE write_end() const { return write_; }
    void close_read() { close(read_); }
    void close_write() { close(write_); }

    // Everything written until the last write end is gone.
    std::string drain() const {
        std::string text;
        char buf[4096];
        DWORD n = 0;
        while (read_ != nullptr && ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0) {
            text.append(buf, n);
        }
        return text;
    }

private:
    static void close(HANDLE& h) {
        if (h != nullptr) {
            CloseHandle(h);
            h = nullptr;
        }
    }
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

inline HANDLE connect_sink(Sink sink, CapturePipe& pipe) {
    if (sink == Sink::ClosedPipe) {
        pipe.close_read();
    }
    return sink == Sink::Missing ? nullptr : pipe.write_end();
}

// Arguments are quoted whole; the tests pass none that hold quotes or end in a backslash.
inline ProgramResult run_program_wide(const std::string& path,
                                      const std::vector<std::wstring>& args, Streams streams = {},
                                      wchar_t* env = nullptr) {
    const std::wstring program = windows_path(path);
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& arg : args) {
        line += L" \"" + arg + L"\"";
    }
    CapturePipe out;
    CapturePipe err;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = connect_sink(streams.out, out);
    startup.hStdError = connect_sink(streams.err, err);
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   env != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0, env, nullptr,
                                   &startup, &started);
    out.close_write();
    err.close_write();
    ProgramResult result;
    if (!ok) {
        return result;
    }
    std::thread err_reader([&] { result.err = err.drain(); });
    result.out = out.drain();
    err_reader.join();
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    result.exit_status = static_cast<int>(code);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return result;
}

inline ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                                 Streams streams = {}, wchar_t* env = nullptr) {
    std::vector<std::wstring> wide;
    for (const std::string& arg : args) {
        wide.push_back(widen(arg));
    }
    return run_program_wide(path, wide, streams, env);
}

// Our environment with some variables replaced, as a block for run_program's `env`.
class Environment {
public:
    explicit Environment(const std::map<std::string, std::string>& overrides) {
        std::map<std::wstring, std::wstring> replaced;
        for (const auto& [name, value] : overrides) {
            replaced[upper(widen(name))] = widen(name) + L"=" + widen(value);
        }
        wchar_t* ours = GetEnvironmentStringsW();
        for (const wchar_t* e = ours; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
            std::wstring entry(e);
            // Names are compared without case; "=C:"-style entries keep their leading '='.
            if (!replaced.contains(upper(entry.substr(0, entry.find(L'=', 1))))) {
                block_ += entry + L'\0';
            }
        }
        FreeEnvironmentStringsW(ours);
        for (const auto& [name, entry] : replaced) {
            block_ += entry + L'\0';
        }
        block_ += L'\0';
    }
    wchar_t* get() { return block_.data(); }

private:
    static std::wstring upper(std::wstring text) {
        for (wchar_t& c : text) {
            c = static_cast<wchar_t>(std::towupper(c));
        }
        return text;
    }
    std::wstring block_;
};

} // namespace pl::test
