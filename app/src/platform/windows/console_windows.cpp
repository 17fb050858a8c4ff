#include <string>
#include <windows.h>

#include "platform/console.hpp"

namespace pl::platform {

void prepare_standard_streams() {
    // A windowed program may have no standard handles at all; write_line copes with that.
}

void write_line(Stream stream, std::string_view text) {
    HANDLE h = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return;
    }
    std::string line(text);
    line += '\n'; // a line feed only, never CR LF
    const char* p = line.data();
    DWORD left = static_cast<DWORD>(line.size());
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(h, p, left, &written, nullptr) || written == 0) {
            return;
        }
        p += written;
        left -= written;
    }
}

} // namespace pl::platform
