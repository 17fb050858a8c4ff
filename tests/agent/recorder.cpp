// Started in place of the agent, it writes how it was started to record.txt in its working
// folder, then says something on its standard output and error and, like the agent, stays
// running until killed (unless PL_RECORDER_EXIT is set).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    { std::ofstream("record.tmp") << record.str(); }
    // Appears whole, so the test never reads half a record.
    std::rename("record.tmp", "record.txt");

    std::puts("recorder: standard output");
    std::fputs("recorder: standard error\n", stderr);
    std::fflush(nullptr);
    if (std::getenv("PL_RECORDER_EXIT") != nullptr) {
        return 0;
    }
    for (;;) {
        ::pause();
    }
}
