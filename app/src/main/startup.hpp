#pragma once

#include "common/session_mode.hpp"

namespace pl {

// Starts the session and hands the main thread to the window. Returns only when the
// start-up fails, with the exit status (101).
int start_program(const SessionMode& mode);

} // namespace pl
