// The self-test, run as the program itself, with its temporary folder pointed at a scratch
// folder.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "agent/agent_error.hpp"
#include "agent/payload.hpp"
#include "run_program.hpp"
#include "scratch_folder.hpp"

namespace pl {
namespace {

namespace fs = std::filesystem;

// Where the program takes its temporary folder from, and the system's texts it reports.
#if defined(_WIN32)
const char* const kTempVariables[] = {"TMP", "TEMP"};
// These texts come from the platform's error messages; on Windows, error 5 goes through the
// program's own io_error_text.
const std::string kFileInTheWay = std::make_error_code(std::errc::not_a_directory).message();
const std::string kFolderInTheWay =
    agent::io_error_text(std::error_code(5, std::system_category())); // access denied
#else
// On other systems, only TMPDIR is read, and the expected texts are fixed strings.
const char* const kTempVariables[] = {"TMPDIR"};
const std::string kFileInTheWay = "File exists";
const std::string kFolderInTheWay = "Is a directory";
#endif

class SelfTest : public ::testing::Test {
protected:
    // Every temporary-folder variable is read from temp_ at call time, so a test that changes
    // temp_ first redirects the run.
    test::ProgramResult run_self_test(std::vector<std::string> args = {"--self-test"}) {
        std::map<std::string, std::string> temp;
        for (const char* name : kTempVariables) {
            temp[name] = temp_.string();
        }
        test::Environment env(temp);
        return test::run_program(PL_HELPDOCK_EXE, args, {}, env.get());
    }
    // The byte count is taken from the payload linked into this test, so it matches the program
    // built from the same payload.
    std::string expected_start() const {
        return "pl-helpdock self-test\nok  embedded meshagent64.exe (" +
               std::to_string(embedded::AGENT_PAYLOAD().size()) + " bytes)\n";
    }
    std::string expected_pass() const {
        return expected_start() + "ok  extracted to " + workdir_.string() + "\nok  cleanup\nPASS\n";
    }

    // Members are initialised in declaration order: temp_ from scratch_, then workdir_ from temp_.
    test::ScratchFolder scratch_;
    fs::path temp_ = scratch_.path();
    fs::path workdir_ = temp_ / "pl-helpdock-self-test";
};

TEST_F(SelfTest, PassesAndLeavesNothingBehind) {
    auto result = run_self_test();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, expected_pass());
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(SelfTest, ReusesTheFolderOfAnEarlierRunAndRemovesIt) {
    // This plants a folder left by an earlier run, with owner-only permissions and old files,
    // which the run must reuse and then remove.
    fs::create_directory(workdir_);
    fs::permissions(workdir_, fs::perms::owner_all);
    std::ofstream(workdir_ / "meshagent64.exe") << "an older agent";
    std::ofstream(workdir_ / "meshagent.msh") << "older settings";

    auto result = run_self_test();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, expected_pass());
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(workdir_));
}

TEST_F(SelfTest, FolderThatCannotBeMadeFailsWithStatusTwoAndRemovesNothing) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& workdir, const fs::path& elsewhere);
        std::string err;
    };
    const Case cases[] = {
        {"a file of its name", [](const fs::path& w, const fs::path&) { std::ofstream(w) << "x"; },
         "FAIL: workdir create: " + kFileInTheWay + "\n"},
#if !defined(_WIN32) // only a shared temporary folder is checked for planted links
        {"a link of its name",
         [](const fs::path& w, const fs::path& e) { fs::create_directory_symlink(e, w); },
         "FAIL: workdir create: Permission denied\n"},
#endif
    };
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a clean slate, with no workdir and an empty elsewhere.
        fs::remove_all(workdir_);
        fs::create_directory(elsewhere);
        c.plant(workdir_, elsewhere);
        // The planted type is recorded so the test can confirm afterwards that the file or link
        // was neither replaced nor removed.
        const fs::file_type planted = fs::symlink_status(workdir_).type();

        auto result = run_self_test();

        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, expected_start());
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(fs::symlink_status(workdir_).type(), planted);
        // An empty elsewhere shows that nothing was written through the planted link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// The work folder is made with its missing parents, the temporary folder's own included.
TEST_F(SelfTest, MissingTemporaryFolderIsMadeAndTheTestPasses) {
    // Both levels are missing, so the run has to create each parent itself.
    temp_ = scratch_.path() / "missing" / "nested";
    workdir_ = temp_ / "pl-helpdock-self-test";
    auto result = run_self_test();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, expected_pass());
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_directory(temp_));
    EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(SelfTest, AgentThatCannotBeWrittenFailsWithStatusThreeAndStillRemovesTheFolder) {
    // A folder stands where the agent file should go, so writing it fails with status 3; the
    // workdir is still removed afterwards.
    fs::create_directories(workdir_ / "meshagent64.exe");
    fs::permissions(workdir_, fs::perms::owner_all);

    auto result = run_self_test();

    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out, expected_start());
    EXPECT_EQ(result.err, "FAIL: extract: failed to write meshagent64.exe to " +
                              (workdir_ / "meshagent64.exe").string() + ": " + kFolderInTheWay +
                              "\n");
    EXPECT_FALSE(fs::exists(workdir_));
}

TEST_F(SelfTest, DoesNotRunWithAnInvalidCommandLine) {
    // The bad command line stops the program before the self-test starts: no output, and nothing
    // is created in temp_.
    auto result = run_self_test({"--self-test", "--mode=permanent"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: --install-id is required when --mode=permanent\n");
    EXPECT_TRUE(fs::is_empty(temp_));
}

} // namespace
} // namespace pl
