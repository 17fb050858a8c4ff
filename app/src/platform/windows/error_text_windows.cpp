#include <cstddef>
#include <string>
#include <string_view>
#include <windows.h>

#include "common/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/windows/wide_text.hpp"

namespace pl::platform {

namespace {

// The message as the system keeps it, inserts and escapes left in: without
// FORMAT_MESSAGE_IGNORE_INSERTS a message with an insert is not formatted at all. Empty if
// the system has none for `code`.
std::wstring stored_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) {
        return {};
    }
    std::wstring message(buffer, n);
    LocalFree(buffer);
    return message;
}

bool is_digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

// Just past the insert whose number starts at `digits`: its number and any "!format!".
std::size_t past_insert(std::wstring_view message, std::size_t digits) {
    std::size_t end = digits;
    while (end < message.size() && is_digit(message[end])) {
        ++end;
    }
    if (end < message.size() && message[end] == L'!') {
        const std::size_t close = message.find(L'!', end + 1);
        end = close == std::wstring_view::npos ? end : close + 1;
    }
    return end;
}

// Every insert ("%1", "%2!s!") becomes `subject`; the escapes "%0" (end of text), "%n" (line
// break) and "%%" are applied as FormatMessageW would.
std::wstring fill_inserts(std::wstring_view message, std::wstring_view subject) {
    std::wstring out;
    std::size_t i = 0;
    while (i < message.size()) {
        const wchar_t next = i + 1 < message.size() ? message[i + 1] : L'\0';
        if (message[i] != L'%' || next == L'\0') {
            out += message[i++];
        } else if (next == L'0') {
            break;
        } else if (is_digit(next)) {
            out += subject;
            i = past_insert(message, i + 1);
        } else if (next == L'n' || next == L'%') {
            out += next == L'n' ? L'\n' : L'%';
            i += 2;
        } else {
            out += message[i++];
        }
    }
    return out;
}

bool is_blank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The texts end with a line break and a few run over several lines: each break, with the
// blanks around it, becomes one blank; blanks at either end go.
std::wstring one_line(std::wstring_view text) {
    std::wstring out;
    std::wstring pending;
    for (wchar_t c : text) {
        if (is_blank(c)) {
            pending += c;
            continue;
        }
        if (!out.empty() && !pending.empty()) {
            const bool breaks = pending.find_first_of(L"\r\n") != std::wstring::npos;
            out += breaks ? std::wstring(L" ") : pending;
        }
        pending.clear();
        out += c;
    }
    return out;
}

std::string utf8_of(const std::wstring& text) {
    return utf8::from_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

} // namespace

std::string error_text(const std::error_code& error, std::string_view subject) {
    if (error.category() != std::system_category()) {
        return error.message();
    }
    const DWORD code = static_cast<DWORD>(error.value());
    const std::wstring message = stored_message(code);
    if (message.empty()) {
        return "Windows error " + std::to_string(code);
    }
    return utf8_of(one_line(fill_inserts(message, wide_from_utf8(subject))));
}

} // namespace pl::platform
