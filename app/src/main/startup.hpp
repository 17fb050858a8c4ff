#pragma once

#include "common/session_mode.hpp"

namespace pl {

// Starts the session and hands the main thread to the window. Never returns: the process ends
// from the window's event loop (status 0), or at once with status 101 when the start-up fails.
[[noreturn]] void start_program(const SessionMode& mode);

} // namespace pl
