/*
 * Stale times at least kSpan old are dropped first. A reload is then counted only while fewer than
 * kLimit remain.
 */
#include "shell/page_reloads.hpp"

namespace pl::shell::detail {

bool PageReloads::allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kSpan) {
        recent_.pop_front();
    }
    if (recent_.size() >= static_cast<std::size_t>(kLimit)) {
        return false;
    }
    recent_.push_back(now);
    return true;
}

} // namespace pl::shell::detail
