#pragma once

#include <chrono>
#include <thread>

namespace pl::test {

// Polls `ready` until it holds or `limit` has passed; false if it never held.
template <typename Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace pl::test
