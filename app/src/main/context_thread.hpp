#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/expected.hpp"

namespace pl {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ThreadStartError {
    std::string system_text;
    std::string text() const { return "unable to create thread with 8MiB stack: " + system_text; }
};

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end.
Expected<Ok, ThreadStartError> run_on_own_thread(std::size_t stack_bytes,
                                                 std::function<void()> body);

} // namespace pl
