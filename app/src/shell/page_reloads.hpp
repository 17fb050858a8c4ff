#pragma once

// How often a window loads its page again after the page's process has ended. A page that
// keeps taking its process down is then left as it is rather than restarted for ever; the
// window still closes as usual.
#include <chrono>
#include <deque>

namespace pl::shell::detail {

class PageReloads {
public:
    using Clock = std::chrono::steady_clock;
    // At most this many reloads within any span of this length.
    static constexpr int kLimit = 3;
    static constexpr std::chrono::seconds kSpan{60};

    // Whether a reload at `now` keeps within the bound; if so it is counted.
    bool allow(Clock::time_point now);

private:
    std::deque<Clock::time_point> recent_;
};

} // namespace pl::shell::detail
