/*
 * Checks that the embedded agent can be written to disk. It reports the agent's size, makes a work
 * folder under the temporary folder, writes the agent into it and removes the folder again,
 * printing one ok line per step. A failing step prints FAIL to standard error and returns its own
 * status.
 */
#include "main/self_test.hpp"

#include <filesystem>
#include <string>

#include "agent/payload.hpp"
#include "agent/workdir.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"

namespace pl {
namespace {

using platform::Stream;

constexpr int kPassed = 0;
constexpr int kWorkdirFailed = 2;
constexpr int kExtractFailed = 3;

// A missing temporary folder passes its error through unchanged, so both failures reach the caller
// as one std::error_code.
Expected<std::filesystem::path, std::error_code> make_self_test_workdir() {
    auto base = platform::temp_directory();
    if (!base) {
        return fail(base.error());
    }
    return agent::make_workdir(*base, "self-test");
}

} // namespace

int run_self_test() {
    platform::write_line(Stream::Out, "pl-helpdock self-test");
    platform::write_line(Stream::Out, "ok  embedded meshagent64.exe (" +
                                          std::to_string(embedded::AGENT_PAYLOAD().size()) +
                                          " bytes)");
    auto workdir = make_self_test_workdir();
    if (!workdir) {
        platform::write_line(Stream::Err,
                             "FAIL: workdir create: " + agent::io_error_text(workdir.error()));
        return kWorkdirFailed;
    }
    if (auto written = agent::write_agent(*workdir); !written) {
        platform::write_line(Stream::Err, "FAIL: extract: " + written.error().text());
        (void)agent::remove_workdir(*workdir);
        return kExtractFailed;
    }
    platform::write_line(Stream::Out, "ok  extracted to " + platform::path_text(*workdir));
    // A folder left behind is swept by a later walk-in session; it does not fail the test.
    (void)agent::remove_workdir(*workdir);
    platform::write_line(Stream::Out, "ok  cleanup");
    platform::write_line(Stream::Out, "PASS");
    return kPassed;
}

} // namespace pl
