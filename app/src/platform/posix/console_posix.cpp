#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/console.hpp"

namespace pl::platform {

namespace {

// A standard descriptor closed at start would be the number the next socket or file gets: our
// diagnostics would be written into it, and child processes would inherit it as their stream.
// The null device holds each such number instead. open() takes the lowest free number, which,
// going up from 0, is the closed one itself; dup2 only makes sure.
void hold_closed_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

} // namespace

void prepare_standard_streams() {
    hold_closed_standard_descriptors();
    // A reader that went away must not kill us; writes then fail with EPIPE, which we drop.
    std::signal(SIGPIPE, SIG_IGN);
}

void write_line(Stream stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // missing or closed stream: silently dropped
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace pl::platform
