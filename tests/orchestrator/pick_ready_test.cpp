/*
 * Checks how pick_ready chooses between a ready command and a ready tick. With at most one side
 * ready, the answer follows directly and the coin callback must not be called. With both ready,
 * each pass takes a fresh toss, and the toss alone picks the side.
 */
#include <random>

#include <gtest/gtest.h>

#include "orchestrator/session.hpp"

namespace pl {
namespace {

// A coin the pass must not toss when at most one wait is ready.
bool untouchable_coin() {
    // Reports a failure on any call but still returns a value, so pick_ready can finish and the
    // remaining expectations still run.
    ADD_FAILURE() << "the coin was tossed";
    return true;
}

TEST(PickReady, WithOneOrNoWaitReadyTheCoinIsNotTossed) {
    EXPECT_EQ(pick_ready(false, false, untouchable_coin), Ready::None);
    EXPECT_EQ(pick_ready(true, false, untouchable_coin), Ready::Command);
    EXPECT_EQ(pick_ready(false, true, untouchable_coin), Ready::Tick);
}

TEST(PickReady, WithBothReadyEachWinsAboutHalfTheTime) {
    std::mt19937 rng(20240611);
    std::bernoulli_distribution fair(0.5);
    int tosses = 0;
    auto coin = [&] {
        ++tosses;
        return fair(rng);
    };
    constexpr int kPasses = 20000;
    int commands = 0;
    int ticks = 0;
    for (int i = 0; i < kPasses; ++i) {
        switch (pick_ready(true, true, coin)) {
        case Ready::Command:
            ++commands;
            break;
        case Ready::Tick:
            ++ticks;
            break;
        case Ready::None:
            ADD_FAILURE() << "nothing picked with both ready";
            break;
        }
    }
    // A fresh toss for every pass, and neither side favoured.
    EXPECT_EQ(tosses, kPasses);
    // 47% of 20000 is 9400. A fair coin averages 10000 per side with a standard deviation near 71,
    // so either bound fails only on a strong bias.
    EXPECT_GT(commands, kPasses * 47 / 100);
    EXPECT_GT(ticks, kPasses * 47 / 100);
}

TEST(PickReady, TheCoinAloneDecides) {
    bool next = false;
    auto alternating = [&] {
        // Yields true, false, true and so on, so two passes in a row get opposite tosses and must
        // pick different sides, whichever side true stands for.
        return next = !next;
    };
    const Ready first = pick_ready(true, true, alternating);
    const Ready second = pick_ready(true, true, alternating);
    EXPECT_NE(first, second);
    EXPECT_NE(first, Ready::None);
    EXPECT_NE(second, Ready::None);
}

} // namespace
} // namespace pl
