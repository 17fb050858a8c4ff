// Two copies of the program on one temporary folder: the second one's sweep of stale work
// folders never takes the folder of the first one's running session, however old it looks.
#include <fcntl.h>
#include <sys/stat.h>

#include "folder_listing.hpp"
#include "program_window.hpp"

namespace pl::test {
namespace {

constexpr auto kThreeDays = std::chrono::hours(72);

// Sets the last access and write times `by` into the past; a link would be set, not followed.
bool backdate(const fs::path& path, std::chrono::seconds by) {
    timespec then{};
    ::clock_gettime(CLOCK_REALTIME, &then);
    then.tv_sec -= static_cast<time_t>(by.count());
    const timespec times[2] = {then, then};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

class TwoCopies : public ProgramWindow {
protected:
    void TearDown() override {
        second_.kill();
        ProgramWindow::TearDown();
    }

    // The work folders in the temporary folder other than `known`.
    std::vector<fs::path> other_work_folders(const std::vector<fs::path>& known) const {
        std::vector<fs::path> found;
        for (const std::string& name : names_in(temp_.path())) {
            const fs::path path = temp_.path() / name;
            if (name.starts_with("pl-helpdock-") &&
                std::find(known.begin(), known.end(), path) == known.end()) {
                found.push_back(path);
            }
        }
        return found;
    }

    void start_second_copy() {
        second_ = Child::spawn(PL_HELPDOCK_EXE, {}, program_env(), temp_.path() / "second.log");
        ASSERT_TRUE(second_.started());
    }

    // The visible window of the process `pid`.
    std::optional<std::string> window_of(pid_t pid) const {
        auto out = desktop_.run({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                 std::to_string(pid), "--name", std::string("^") + kTitle + "$"});
        if (!out || out->empty()) {
            return std::nullopt;
        }
        return out->substr(0, out->find('\n'));
    }

    void close_window_of(pid_t pid) {
        std::optional<std::string> window;
        ASSERT_TRUE(eventually([&] { return (window = window_of(pid)).has_value(); }));
        ASSERT_TRUE(desktop_.run({"wmctrl", "-i", "-c", *window}).has_value());
    }

    Child second_;
};

TEST_F(TwoCopies, ASecondCopysSweepLeavesTheRunningSessionsFolderHoweverOld) {
    start_devserver();
    start_program();
    ASSERT_TRUE(page_shows(waiting_with_code));
    std::optional<fs::path> first;
    ASSERT_TRUE(eventually([&] { return (first = work_folder()) && runs_from(*first); }))
        << "the first copy's agent is not running";
    const std::vector<std::string> files = names_in(*first);
    ASSERT_EQ(files, (std::vector<std::string>{"meshagent.msh", "meshagent64.exe"}));
    // Its session looks three days old now, as after a long session or a clock put right.
    for (const std::string& file : files) {
        ASSERT_TRUE(backdate(*first / file, kThreeDays));
    }
    ASSERT_TRUE(backdate(*first, kThreeDays));
    // And one that nobody holds any more.
    const fs::path abandoned = temp_.path() / "pl-helpdock-abandoned";
    fs::create_directory(abandoned);
    std::ofstream(abandoned / "meshagent.msh") << "old";
    ASSERT_TRUE(backdate(abandoned / "meshagent.msh", kThreeDays));
    ASSERT_TRUE(backdate(abandoned, kThreeDays));

    start_second_copy();
    // It sweeps before it makes its own folder; once its agent runs the sweep is done.
    std::vector<fs::path> second;
    ASSERT_TRUE(eventually([&] {
        second = other_work_folders({*first, abandoned});
        return second.size() == 1 && runs_from(second.front());
    })) << "the second copy's agent is not running";

    EXPECT_TRUE(fs::is_directory(*first)) << "the running session's folder was removed";
    EXPECT_EQ(names_in(*first), files);
    EXPECT_TRUE(runs_from(*first)) << "the first copy's agent is gone";
    EXPECT_FALSE(fs::exists(abandoned)) << "a stale folder nobody holds was left";

    // Each ends its own session only.
    close_window_of(second_.pid());
    EXPECT_EQ(second_.wait_exit(20s), 0);
    EXPECT_FALSE(fs::exists(second.front()));
    EXPECT_EQ(names_in(*first), files);
    EXPECT_TRUE(runs_from(*first));
    close_window_of(program_.pid());
    EXPECT_EQ(program_.wait_exit(20s), 0);
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_FALSE(runs_from(*first));
}

} // namespace
} // namespace pl::test
