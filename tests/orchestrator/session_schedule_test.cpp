#include <algorithm>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_rig.hpp"

namespace pl::test {
namespace {

using namespace std::chrono_literals;

std::vector<Clock::time_point> heartbeat_times(const SessionRig& rig) {
    std::vector<Clock::time_point> times;
    for (const Arrival& a : rig.arrivals()) {
        if (a.path == kHeartbeatPath) {
            times.push_back(a.at);
        }
    }
    return times;
}

std::optional<Clock::time_point> seen_at(const SessionRig& rig, const StateUpdate& state) {
    for (const Seen& s : rig.seen()) {
        if (s.state == state) {
            return s.at;
        }
    }
    return std::nullopt;
}

Outcome ended_after(std::vector<StateUpdate> states, int heartbeats) {
    std::vector<std::string> paths{kStartPath};
    paths.insert(paths.end(), static_cast<std::size_t>(heartbeats), kHeartbeatPath);
    paths.push_back(kEndPath);
    return {
        std::move(states), paths, {}, std::vector<std::string>{"meshagent.msh", "meshagent64.exe"},
        kBootstrap,        {}};
}

// The durations as the product has them: 5 s to the first heartbeat, 2 s of linger.
TEST(SessionSchedule, RealScheduleFirstHeartbeatFiveSecondsAfterWaiting) {
    SessionRig rig({.scale = 1.0});
    rig.start({.heartbeats = {reply("active")}, .triggers = {at_heartbeat(1, Act::Cancel)}});
    ASSERT_TRUE(rig.finish(30s));
    expect_outcome(rig, ended_after({kConnecting, kWaiting, kConnected, kEnded}, 1));

    auto waiting = seen_at(rig, kWaiting);
    auto beats = heartbeat_times(rig);
    ASSERT_TRUE(waiting.has_value());
    ASSERT_EQ(beats.size(), 1U);
    EXPECT_GE(beats[0] - *waiting, 4900ms);
    EXPECT_LE(beats[0] - *waiting, 6500ms);
    auto ended = seen_at(rig, kEnded);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(rig.states_closed_at().has_value());
    EXPECT_GE(*rig.states_closed_at() - *ended, 1900ms);
    EXPECT_LE(*rig.states_closed_at() - *ended, 4s);
}

// A heartbeat that takes "12 s": the two ticks due meanwhile go out at once, one after the
// other, and the next keeps its place on the schedule.
TEST(SessionSchedule, TicksMissedDuringASlowHeartbeatAreMadeUpAndTheScheduleHolds) {
    constexpr double kScale = 0.25;
    SessionRig rig({.scale = kScale});
    const auto period = rig.timing().heartbeat_period();
    const auto slow = std::chrono::duration_cast<std::chrono::milliseconds>(12s * kScale);
    Answer slow_reply = reply("waiting");
    slow_reply.delay = slow;
    rig.start({.heartbeats = {slow_reply}, .triggers = {at_heartbeat(4, Act::Cancel)}});
    ASSERT_TRUE(rig.finish(30s));
    expect_outcome(rig, ended_after({kConnecting, kWaiting, kEnded}, 4));

    auto t = heartbeat_times(rig);
    ASSERT_EQ(t.size(), 4U);
    const auto slack = period / 4;

    // The second right after the slow one's answer, the third right after the second.
    EXPECT_GE(t[1] - t[0], slow);
    EXPECT_LE(t[1] - t[0], slow + slack);
    EXPECT_LE(t[2] - t[1], slack);
    // The fourth at its time, counted from the first, after a pause.
    EXPECT_GE(t[3] - t[0], 3 * period - slack);
    EXPECT_LE(t[3] - t[0], 3 * period + slack);
    EXPECT_GE(t[3] - t[2], (3 * period - slow) / 2);
}

// After a slow heartbeat with a Cancel queued during it, a tick and the command are ready
// together: a fair coin picks, and the loser is not lost. Many sessions side by side, so that
// both orders show; permanent ones, since agents started side by side in one process can
// catch each other's executable open for writing.
TEST(SessionSchedule, ACommandAndADueTickTogetherGoEitherWayAndNeitherIsLost) {
    constexpr int kSessions = 16;
    std::vector<std::unique_ptr<SessionRig>> rigs;
    for (int i = 0; i < kSessions; ++i) {
        auto rig = std::make_unique<SessionRig>(RigOptions{.scale = 0.1});
        const auto period = rig->timing().heartbeat_period();
        Answer slow_reply = reply("waiting");
        slow_reply.delay = std::chrono::duration_cast<std::chrono::milliseconds>(period * 5 / 4);
        rig->start({.mode = Permanent{"inst-7"},
                    .heartbeats = {slow_reply},
                    .triggers = {at_heartbeat(1, Act::Cancel)}});
        rigs.push_back(std::move(rig));
    }
    int command_first = 0;
    int tick_first = 0;
    for (auto& rig : rigs) {
        ASSERT_TRUE(rig->finish(30s));
        EXPECT_EQ(rig->states(), (std::vector<StateUpdate>{kConnecting, kWaiting, kEnded}));
        EXPECT_THAT(rig->diagnostics(), testing::IsEmpty());
        const auto paths = rig->paths();
        // The command first: the slow heartbeat was the only one. The tick first: at least
        // one more went out before the command was taken (more where, on a busy machine,
        // further ticks fell due meanwhile).
        ASSERT_GE(paths.size(), 3U);
        EXPECT_EQ(paths.front(), kStartPath);
        EXPECT_EQ(paths.back(), kEndPath);
        const auto beats = std::count(paths.begin(), paths.end(), kHeartbeatPath);
        EXPECT_EQ(beats + 2, static_cast<long>(paths.size()));
        (beats == 1 ? command_first : tick_first) += 1;
    }
    EXPECT_GT(command_first, 0);
    EXPECT_GT(tick_first, 0);
    EXPECT_THAT(our_children(), testing::IsEmpty());
}

} // namespace
} // namespace pl::test
