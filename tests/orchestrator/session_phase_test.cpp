/*
 * Checks next_phase against a full table covering every session phase and every event. Each cell
 * names either the resulting phase or the kind of refusal. Each pair is asked twice, and both
 * answers must match the cell. A second test pins the numeric values of both enums, which the
 * column order and the trace text rely on.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orchestrator/session_phase.hpp"

namespace pl {
namespace {

using P = SessionPhase;
using E = SessionEvent;
using Kind = TransitionError::Kind;

// One cell: the phase it leads to, or the kind of refusal.
struct Cell {
    // Empty means the pair is refused with refusal; when set, refusal is not used.
    std::optional<P> to;
    Kind refusal = Kind::InvalidTransition;
};

// R marks an ordinary refusal, and A marks a refusal because the session has already ended.
const Cell R{std::nullopt, Kind::InvalidTransition};
const Cell A{std::nullopt, Kind::AlreadyEnded};
Cell go(P phase) {
    return {phase};
}

// Must stay in the table's column order; ValuesKeepTheirOrder checks that this order is also the
// enum's numeric order.
const E kEvents[] = {E::StartSucceeded, E::StartFailed, E::TechnicianConnected, E::ServerEnded,
                     E::UserCancelled,  E::FatalError,  E::EndCompleted};

struct Row {
    P phase;
    // Seven cells, one per entry of kEvents, at the same index.
    Cell cells[7]; // in the order of kEvents
};

// clang-format off
const Row kTable[] = {
    //                       StartSucceeded              StartFailed       TechnicianConnected ServerEnded     UserCancelled   FatalError      EndCompleted
    {P::Connecting,           {go(P::WaitingForTechnician), go(P::Offline), R,                  R,              go(P::Ended),   R,              R}},
    {P::WaitingForTechnician, {R,                           R,              go(P::Connected),   go(P::Ending),  go(P::Ending),  go(P::Failed),  R}},
    {P::Connected,            {R,                           R,              R,                  go(P::Ending),  go(P::Ending),  go(P::Failed),  R}},
    {P::Ending,               {R,                           R,              R,                  R,              R,              R,              go(P::Ended)}},
    {P::Ended,                {A,                           A,              A,                  A,              A,              A,              A}},
    {P::Offline,              {R,                           R,              R,                  R,              go(P::Ended),   R,              R}},
    {P::Failed,               {R,                           R,              R,                  R,              go(P::Ended),   R,              R}},
};
// clang-format on

std::string describe(P phase, E event) {
    // Prints raw enum numbers; for example, WaitingForTechnician with UserCancelled reads "phase
    // 1, event 4".
    return "phase " + std::to_string(static_cast<int>(phase)) + ", event " +
           std::to_string(static_cast<int>(event));
}

TEST(SessionPhase, EveryPhaseAndEventPairGoesWhereTheTableSays) {
    for (const Row& row : kTable) {
        for (std::size_t i = 0; i < std::size(kEvents); ++i) {
            const E event = kEvents[i];
            const Cell& cell = row.cells[i];
            SCOPED_TRACE(describe(row.phase, event));
            auto first = next_phase(row.phase, event);
            // A second call with the same inputs must give the same result.
            auto again = next_phase(row.phase, event);
            if (cell.to) {
                ASSERT_TRUE(first.has_value());
                EXPECT_EQ(*first, *cell.to);
                ASSERT_TRUE(again.has_value());
                EXPECT_EQ(*again, *cell.to);
            } else {
                // A refusal carries its kind together with the refused phase and event, and the
                // whole value must compare equal.
                const TransitionError refused{cell.refusal, row.phase, event};
                ASSERT_FALSE(first.has_value());
                EXPECT_EQ(first.error(), refused);
                ASSERT_FALSE(again.has_value());
                EXPECT_EQ(again.error(), refused);
            }
        }
    }
}

TEST(SessionPhase, ValuesKeepTheirOrder) {
    const P phases[] = {
        P::Connecting, P::WaitingForTechnician, P::Connected, P::Ending, P::Ended, P::Offline,
        P::Failed};
    // Both enums have seven values, numbered 0 to 6 in declaration order.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(static_cast<int>(phases[i]), i);
        EXPECT_EQ(static_cast<int>(kEvents[i]), i);
    }
}

} // namespace
} // namespace pl
