#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

#include "platform/console.hpp"

namespace pl::platform {

void prepare_standard_streams() {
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
