#pragma once

// What Windows itself says of an error code, for comparing our texts with.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <windows.h>

namespace pl::test {

inline std::string utf8_of(std::wstring_view text) {
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// What the system says of `code`, its inserts filled in by the system itself, without the line
// break at its end; empty if it has no text for it.
inline std::string system_description(DWORD code, const wchar_t* subject) {
    DWORD_PTR inserts[9];
    std::fill(std::begin(inserts), std::end(inserts), reinterpret_cast<DWORD_PTR>(subject));
    wchar_t text[2048] = {};
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, code, 0,
                       text, std::size(text), reinterpret_cast<va_list*>(inserts));
    std::wstring_view got(text, n);
    while (got.ends_with(L'\n') || got.ends_with(L'\r')) {
        got.remove_suffix(1);
    }
    return utf8_of(got);
}

} // namespace pl::test
