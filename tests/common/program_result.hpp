#pragma once

// What run_program gives back and how it connects the child's output; both forms share it.
#include <string>

namespace pl::test {

struct ProgramResult {
    int exit_status = -1; // -1 when it did not exit normally or could not be started
    std::string out;
    std::string err;
};

// What the child's standard output and error are connected to.
enum class Sink {
    Capture,    // a pipe we read
    ClosedPipe, // a pipe whose reader has gone away
    Missing,    // no stream at all
};

struct Streams {
    Sink out = Sink::Capture;
    Sink err = Sink::Capture;
};

} // namespace pl::test
