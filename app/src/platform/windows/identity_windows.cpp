#include <string>
#include <windows.h>

#include "common/utf8.hpp"
#include "platform/identity.hpp"

namespace pl::platform {
namespace {

// Both Win32 calls are asked for the length first, then for the name; the terminating null
// is not part of the name. An unpaired surrogate makes the name unreadable.
std::optional<std::string> to_text(const std::wstring& units) {
    bool valid = false;
    std::string text = utf8::from_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()), &valid);
    if (!valid) {
        return std::nullopt;
    }
    return text;
}

} // namespace

std::optional<std::string> account_name() {
    DWORD needed = 0;
    if (GetUserNameW(nullptr, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        needed == 0) {
        return std::nullopt;
    }
    std::wstring name(needed, L'\0');
    DWORD size = needed;
    if (!GetUserNameW(name.data(), &size)) {
        return std::nullopt;
    }
    // GetUserNameW counts the terminating null in `size`.
    name.resize(size > 0 ? size - 1 : 0);
    return to_text(name);
}

std::optional<std::string> dns_host_name() {
    DWORD needed = 0;
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &needed) ||
        GetLastError() != ERROR_MORE_DATA || needed == 0) {
        return std::nullopt;
    }
    std::wstring name(needed, L'\0');
    DWORD size = needed;
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
        return std::nullopt;
    }
    // On success GetComputerNameExW reports the length without the terminating null.
    name.resize(size);
    return to_text(name);
}

} // namespace pl::platform
