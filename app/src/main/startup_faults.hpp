#pragma once

#include <chrono>
#include <cstddef>

namespace pl {

// Faults a test build can be asked for through its environment, so that the start-up's failure
// paths run in a real process at a chosen moment. The product build has none.
struct StartupFaults {
    std::chrono::milliseconds slow_configuration{0}; // before the configuration is built
    bool thread_refused = false;                     // the configuration thread cannot start
    bool configuration_throws = false;
    bool configuration_fails = false;
};

StartupFaults startup_faults();

// The context thread's stack, or one no system grants when a test asks for that.
std::size_t context_thread_stack(const StartupFaults& faults);

} // namespace pl
