#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/expected.hpp"

namespace pl {

// The shell's generated configuration nests deeply enough to need more than a default stack.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ThreadFailure {
    enum class Kind {
        NotStarted, // the system refused the thread
        Aborted,    // the body ended by an exception
    };
    Kind kind;
    std::string detail;
    std::string text() const {
        return kind == Kind::NotStarted
                   ? "unable to create thread with 8MiB stack: " + detail
                   : "the configuration thread ended by an unrecoverable error: " + detail;
    }
};

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. An
// exception leaving `body` ends the thread and is reported, never propagated.
Expected<Ok, ThreadFailure> run_on_own_thread(std::size_t stack_bytes, std::function<void()> body);

} // namespace pl
