#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pl {

// Set by the session once its end sequence has run; the exit waits for it, bounded.
class SessionCleanup {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

    // True when the clean-up happened within `limit`.
    bool wait_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

} // namespace pl
