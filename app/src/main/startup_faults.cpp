/*
 * Reads the test faults from the environment in a build with PL_TEST_HOOKS, and none otherwise,
 * and chooses the configuration thread's stack from them.
 */
#include "main/startup_faults.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/context_thread.hpp"

namespace pl {

#if defined(PL_TEST_HOOKS)
StartupFaults startup_faults() {
    StartupFaults faults;
    if (const char* delay = std::getenv("PL_TEST_SLOW_CONFIGURATION_MS")) {
        faults.slow_configuration = std::chrono::milliseconds(std::atol(delay));
    }
    const char* fault = std::getenv("PL_TEST_STARTUP_FAULT");
    // An unset variable counts as an empty name, which matches no fault.
    std::string_view name = fault != nullptr ? fault : "";
    faults.thread_refused = name == "thread";
    faults.configuration_throws = name == "throw";
    faults.configuration_fails = name == "configuration";
    return faults;
}
#else
StartupFaults startup_faults() {
    return {};
}
#endif

std::size_t context_thread_stack(const StartupFaults& faults) {
    // Far beyond any address space a system hands out.
    constexpr std::size_t kUngrantable = (SIZE_MAX / 2) & ~std::size_t{0xFFFF};
    return faults.thread_refused ? kUngrantable : kContextThreadStack;
}

} // namespace pl
