/*
 * Reads the effective user's account name and the host name from the system, giving each only as
 * non-empty valid UTF-8.
 */
#include <cerrno>
#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "common/utf8.hpp"
#include "platform/identity.hpp"

namespace pl::platform {
namespace {

std::optional<std::string> if_text(const char* name) {
    if (name == nullptr || *name == '\0' || !utf8::is_valid(name)) {
        return std::nullopt;
    }
    return std::string(name);
}

} // namespace

std::optional<std::string> account_name() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // On ERANGE the buffer doubles, 16384 to 32768 and on, until it reaches 1 MiB; then found
    // stays null and nothing is returned.
    while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1U << 20)) {
        buf.resize(buf.size() * 2);
    }
    return found == nullptr ? std::nullopt : if_text(found->pw_name);
}

std::optional<std::string> dns_host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0) {
        return std::nullopt;
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to zero.
    buf[HOST_NAME_MAX] = '\0';
    return if_text(buf);
}

} // namespace pl::platform
