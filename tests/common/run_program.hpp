#pragma once

// Runs a program as a child process and collects what it wrote. Both forms offer the same
// names: ProgramResult, Sink, Streams, run_program and Environment.
#if defined(_WIN32)
#include "run_program_windows.hpp"
#else
#include "run_program_posix.hpp"
#endif
