// Killed mid-session, or crashed, the program runs no end sequence of its own: its agent must
// end with it all the same.
#include "program_window.hpp"

namespace pl::test {
namespace {

class AgentLifetime : public ProgramWindow {};

TEST_F(AgentLifetime, KillingTheProgramMidSessionEndsTheAgentWithinASecond) {
    start_devserver();
    start_program();
    ASSERT_TRUE(page_shows(waiting_with_code));
    std::optional<fs::path> folder;
    ASSERT_TRUE(eventually([&] { return (folder = work_folder()) && runs_from(*folder); }))
        << "the agent is not running";

    program_.kill();

    EXPECT_TRUE(eventually([&] { return !runs_from(*folder); }, 1s))
        << "the agent outlived the program";
}

} // namespace
} // namespace pl::test
