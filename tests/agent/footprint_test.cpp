// The one owner of what a session puts on the machine, as the session and the exit paths
// share it: a real agent in a real folder.
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "agent/footprint.hpp"
#include "agent/workdir.hpp"
#include "run_coroutine.hpp"
#include "scratch_folder.hpp"

namespace pl::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether any process works in `folder` (the agent runs there).
bool agent_in(const fs::path& folder) {
    // Every process's working directory is listed under /proc; entries that are not processes fail
    // read_symlink and are skipped through ec.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "cwd", ec) == folder && !ec) {
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The state letter comes after the last ") ", because the command name in parentheses
            // may itself contain ") ".
            auto state = text.rfind(") ");
            // A zombie 'Z' has ended but has not been reaped, so it does not count as an agent
            // still working in the folder.
            if (state != std::string::npos && text[state + 2] != 'Z') {
                return true;
            }
        }
    }
    return false;
}

class FootprintTest : public ::testing::Test {
protected:
    // A session's preparation: folder, agent file, agent started, all kept.
    bool prepare(Footprint& footprint, std::chrono::milliseconds before_start = 0ms) {
        // hold() is refused once the exit clean-up has run, so prepare then creates nothing and
        // returns false.
        auto hold = footprint.hold();
        if (!hold) {
            return false;
        }
        auto dir = make_workdir(scratch_.path(), "s1");
        EXPECT_TRUE(dir.has_value());
        EXPECT_TRUE(write_agent(*dir).has_value());
        // An optional pause between writing the agent and starting it, while the hold is still
        // taken.
        std::this_thread::sleep_for(before_start);
        auto child = spawn_agent(*dir);
        EXPECT_TRUE(child.has_value()) << child.error().text();
        // Hands the folder, the held folder handle and the running child to the footprint, which
        // from then on owns their removal and stopping.
        hold->keep(*dir, hold_workdir(*dir), std::move(child).value());
        return true;
    }

    bool nothing_left() const { return !fs::exists(workdir_) && !agent_in(workdir_); }

    test::ScratchFolder scratch_;
    // make_workdir(scratch, "s1") is expected to create this exact path.
    fs::path workdir_ = scratch_.path() / "pl-helpdock-s1";
};

TEST_F(FootprintTest, TheSessionsEndStopsTheAgentAndRemovesTheFolder) {
    Footprint footprint;
    ASSERT_TRUE(prepare(footprint));
    ASSERT_TRUE(agent_in(workdir_));
    // stop_agent gives a coroutine; run_on_pool drives it to completion before the check.
    test::run_on_pool(footprint.stop_agent(kStopWait));
    EXPECT_FALSE(agent_in(workdir_));
    footprint.remove_workdir();
    EXPECT_TRUE(nothing_left());
    // The exit that follows finds nothing left to do.
    footprint.clean_up_now(kStopWait);
}

TEST_F(FootprintTest, TheExitCleansUpAndNothingCanBeStartedAfterIt) {
    Footprint footprint;
    ASSERT_TRUE(prepare(footprint));
    footprint.clean_up_now(kStopWait);
    EXPECT_TRUE(nothing_left());
    // After clean_up_now, a new hold must be refused, so no folder is made.
    EXPECT_FALSE(prepare(footprint)) << "a preparation went ahead after the exit";
    EXPECT_FALSE(fs::exists(workdir_));
    // The session's own end afterwards is harmless.
    test::run_on_pool(footprint.stop_agent(kStopWait));
    footprint.remove_workdir();
}

TEST_F(FootprintTest, TheExitWaitsForAPreparationUnderWayThenUndoesIt) {
    Footprint footprint;
    std::promise<void> holding;
    std::thread session([&] {
        // The hold is taken before the promise is set, so the exit cannot start before the
        // preparation is under way.
        auto hold = footprint.hold();
        ASSERT_TRUE(hold);
        holding.set_value();
        auto dir = make_workdir(scratch_.path(), "s1");
        ASSERT_TRUE(dir && write_agent(*dir));
        // The 300 ms pause keeps the preparation unfinished while clean_up_now is already waiting
        // on it.
        std::this_thread::sleep_for(300ms);
        auto child = spawn_agent(*dir);
        ASSERT_TRUE(child);
        hold->keep(*dir, hold_workdir(*dir), std::move(child).value());
    });
    holding.get_future().wait();
    // This has to wait until keep() has run and then undo the folder and agent; the check after
    // join shows both are gone.
    footprint.clean_up_now(kStopWait);
    session.join();
    EXPECT_TRUE(nothing_left()) << "the agent or its folder outlived the exit";
}

TEST_F(FootprintTest, TheSessionsStopAndTheExitMayRunAtOnce) {
    // Ten rounds vary the order in which the session's stop and the exit's clean-up interleave.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Footprint footprint;
        ASSERT_TRUE(prepare(footprint));
        std::thread session([&] {
            test::run_on_pool(footprint.stop_agent(kStopWait));
            footprint.remove_workdir();
        });
        footprint.clean_up_now(kStopWait);
        session.join();
        EXPECT_TRUE(nothing_left());
    }
}

} // namespace
} // namespace pl::agent
