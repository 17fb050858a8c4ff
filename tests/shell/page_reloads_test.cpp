// The bound on reloading a page whose process has ended, on a clock the test moves.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_reloads.hpp"

namespace pl::shell::detail {
namespace {

using namespace std::chrono_literals;

struct Death {
    std::chrono::milliseconds at;
    bool reloaded;
};

struct Case {
    std::string name;
    std::vector<Death> deaths;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PageReloadsBound : public testing::TestWithParam<Case> {};

TEST_P(PageReloadsBound, ReloadsOnlyWithinTheBound) {
    PageReloads reloads;
    for (const Death& death : GetParam().deaths) {
        EXPECT_EQ(reloads.allow(PageReloads::Clock::time_point{} + death.at), death.reloaded)
            << "a death at " << death.at.count() << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, PageReloadsBound,
    testing::Values(
        Case{"AllAtOnce", {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}, {0ms, false}}},
        Case{"JustInsideTheSpan", {{0ms, true}, {1s, true}, {2s, true}, {59999ms, false}}},
        // Only reloads count: each refusal leaves the window as it was and holds nothing up.
        Case{"TheOldestLeavingFreesOne",
             {{0s, true},
              {10s, true},
              {20s, true},
              {30s, false},
              {59s, false},
              {60s, true},
              {61s, false},
              {70s, true},
              {80s, true},
              {81s, false}}},
        Case{"SpreadOut",
             {{0s, true}, {30s, true}, {60s, true}, {90s, true}, {120s, true}, {150s, true}}}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace pl::shell::detail
