#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <windows.h>

namespace pl::platform {

// UTF-8 as the UTF-16 that Win32 takes; what is not UTF-8 becomes U+FFFD.
inline std::wstring wide_from_utf8(std::string_view utf8_text) {
    if (utf8_text.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8_text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), size, out.data(), n);
    return out;
}

} // namespace pl::platform
