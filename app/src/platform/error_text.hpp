#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace pl::platform {

// The operating system's description of `error` as UTF-8 on one line, worded as the system
// words it (a final full stop kept). Windows words some failures around a placeholder for
// what failed ("Bad EXE format for %1."); `subject` takes its place.
std::string error_text(const std::error_code& error, std::string_view subject);

} // namespace pl::platform
