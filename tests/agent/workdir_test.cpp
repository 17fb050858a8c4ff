/*
 * Checks the agent's work-folder helpers on a POSIX system: the sweep of stale work folders under
 * a base, the temporary folder taken from TMPDIR, the making of a private work folder and the
 * refusal of whatever else sits at its name, and the removal of a work folder's tree without
 * following its links. Each test builds its tree inside a ScratchFolder, so everything it makes
 * goes away with it. Ages are faked by moving last-write times back. A hold taken with
 * hold_workdir shields a folder from the sweep only while it is alive. TmpdirSetTo puts TMPDIR
 * back after each case.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/workdir.hpp"
#include "folder_listing.hpp"
#include "platform/files.hpp"
#include "scratch_folder.hpp"

namespace pl::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates or truncates the file; a failed open writes nothing and raises nothing, so only later
// expectations show it.
void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

// Binary mode gives back the exact bytes written; a missing file reads as an empty string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets the time back from now by `by`. Adding an entry to a folder refreshes the folder's own
// time, so callers age a folder only after filling it.
void age(const fs::path& path, std::chrono::hours by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// symlink_status reads the entry itself, so a link is never followed to its target's bits.
fs::perms perms_of(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

// The throwing overload of fs::is_empty fails the test if the folder is missing, rather than
// answering false.
bool is_empty_folder(const fs::path& folder) {
    return fs::is_empty(folder);
}

// --- sweep ------------------------------------------------------------------------------

class Sweep : public ::testing::Test {
protected:
    // Something outside the base that links inside a stale folder point at.
    void SetUp() override {
        // Only outside_ is made here; base_ is left missing so a test can sweep a base that does
        // not exist.
        fs::create_directory(outside_);
        write_text(outside_ / "keep.txt", "keep");
    }
    // Both links point at outside_, so a sweep that followed them would delete keep.txt. The
    // folder is aged last, because making its entries refreshed its time.
    void make_stale_folder_with_links(const fs::path& folder) {
        fs::create_directories(folder / "sub" / "deeper");
        write_text(folder / "sub" / "deeper" / "file.bin", "x");
        fs::create_directory_symlink(outside_, folder / "sub" / "to-folder");
        fs::create_symlink(outside_ / "keep.txt", folder / "to-file");
        age(folder, 25h);
    }

    // Declared first so it is built before base_ and outside_ read its path, and destroyed after
    // them.
    test::ScratchFolder scratch_;
    fs::path base_ = scratch_.path() / "base";
    fs::path outside_ = scratch_.path() / "outside";
};

TEST_F(Sweep, RemovesOnlyWorkFoldersLastWrittenMoreThanADayAgo) {
    enum class Kind { Folder, File };
    struct Entry {
        const char* name;
        Kind kind;
        std::chrono::hours age;
        bool removed;
    };
    // Only entries that are folders, carry the lower-case prefix (even with nothing after it) and
    // are older than a day are expected to go. Upper case, another name, a file, a one-hour age or
    // a name that is not valid text all stay.
    const Entry entries[] = {
        {"pl-helpdock-abc", Kind::Folder, 25h, true},
        {"pl-helpdock-def", Kind::Folder, 1h, false},
        {"PL-HELPDOCK-old", Kind::Folder, 25h, false},
        {"other", Kind::Folder, 25h, false},
        {"pl-helpdock-x.txt", Kind::File, 25h, false},
        {"pl-helpdock-self-test", Kind::Folder, 25h, true},
        {"pl-helpdock-", Kind::Folder, 25h, true},
        {"pl-helpdock-\xff\xfe", Kind::Folder, 25h, false}, // not Unicode
    };
    fs::create_directory(base_);
    for (const Entry& e : entries) {
        fs::path path = base_ / e.name;
        if (e.kind == Kind::Folder) {
            // Every folder, kept or removed, gets links out to outside_, so a wrong removal shows
            // up as lost targets.
            make_stale_folder_with_links(path);
        } else {
            write_text(path, "data");
        }
        // Overrides the 25 hours set while filling, so the one-hour entry ends up fresh.
        age(path, e.age);
    }

    sweep_stale_workdirs(base_);

    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        // symlink_status counts a leftover link or dangling entry as present, where fs::exists on
        // the path would follow it.
        EXPECT_EQ(fs::exists(fs::symlink_status(base_ / e.name)), !e.removed);
    }
    // The links in the removed folders went; what they pointed at did not.
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

// The first sweep meets a missing base, the second a regular file in its place; neither may throw
// or touch the file.
TEST_F(Sweep, BaseThatCannotBeListedRemovesNothing) {
    sweep_stale_workdirs(base_); // missing
    write_text(base_, "a file, not a folder");
    sweep_stale_workdirs(base_);
    EXPECT_TRUE(fs::is_regular_file(base_));
}

// The link carries the work-folder prefix and leads to a stale folder full of entries; the test
// expects the sweep to neither remove the link nor empty its target.
TEST_F(Sweep, StaleLinkWithTheWorkFolderNameIsLeftAndItsTargetKept) {
    fs::create_directory(base_);
    make_stale_folder_with_links(outside_ / "pl-helpdock-target");
    fs::create_directory_symlink(outside_ / "pl-helpdock-target", base_ / "pl-helpdock-link");

    sweep_stale_workdirs(base_);

    EXPECT_TRUE(fs::is_symlink(base_ / "pl-helpdock-link"));
    EXPECT_TRUE(fs::exists(outside_ / "pl-helpdock-target" / "sub" / "deeper" / "file.bin"));
}

// A running copy's folder, however old its time stamps say it is: the sweep leaves it with
// everything in it while it is held, and treats it like any stale folder once let go.
TEST_F(Sweep, LeavesAFolderThatIsHeldWithItsFilesWhateverItsAge) {
    // The two names a running copy keeps in its folder; the listing after the sweep must match
    // this list.
    const std::vector<std::string> files{"meshagent.msh", "meshagent64.exe"};
    const fs::path held = base_ / "pl-helpdock-held";
    const fs::path let_go = base_ / "pl-helpdock-let-go";
    const fs::path never_held = base_ / "pl-helpdock-never-held";
    // All three folders get the same contents and the same 72-hour age, so the hold is the only
    // difference between them.
    for (const fs::path& folder : {held, let_go, never_held}) {
        fs::create_directories(folder);
        for (const std::string& file : files) {
            write_text(folder / file, "x");
            age(folder / file, 72h);
        }
        age(folder, 72h);
    }
    // The hold tests true when taken; moving it into `holding` must carry the hold over, not drop
    // it.
    platform::FolderHold taken = hold_workdir(held);
    ASSERT_TRUE(taken);
    platform::FolderHold holding = std::move(taken); // as the session hands it on
    // This hold is a temporary destroyed at the end of the statement, so let_go is already
    // released when the sweep runs.
    ASSERT_TRUE(hold_workdir(let_go));

    sweep_stale_workdirs(base_);

    EXPECT_EQ(test::names_in(held), files);
    EXPECT_FALSE(fs::exists(let_go));
    EXPECT_FALSE(fs::exists(never_held));

    // Once released, the same aged folder is removed by the next sweep like any other.
    holding.release();
    sweep_stale_workdirs(base_);
    EXPECT_FALSE(fs::exists(held));
}

// TMPDIR as one test wants it (unset for nullopt); as it was again afterwards.
class TmpdirSetTo {
public:
    // Remembers TMPDIR only if set; when it was unset saved_ stays empty and the destructor unsets
    // it again.
    explicit TmpdirSetTo(const std::optional<std::string>& value) {
        if (const char* had = std::getenv("TMPDIR")) {
            saved_ = had;
        }
        set(value);
    }
    ~TmpdirSetTo() { set(saved_); }
    TmpdirSetTo(const TmpdirSetTo&) = delete;
    TmpdirSetTo& operator=(const TmpdirSetTo&) = delete;

private:
    // Overwrites any value (the final 1 to setenv); an empty optional removes the variable instead
    // of setting it to "".
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("TMPDIR", value->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    std::optional<std::string> saved_;
};

// --- the temporary folder ---------------------------------------------------------------

TEST(TemporaryFolder, IsTmpdirAsNamedMadeAbsoluteElseTmp) {
    test::ScratchFolder scratch;
    const fs::path missing = scratch.path() / "missing" / "nested";
    // Unset and empty both give /tmp; an absolute path is returned as named even though missing; a
    // relative one is joined to the current directory.
    const struct {
        const char* what;
        std::optional<std::string> tmpdir;
        fs::path expected;
    } cases[] = {
        {"unset", std::nullopt, "/tmp"},
        {"empty", "", "/tmp"},
        {"a missing folder", missing.string(), missing},
        {"relative", "relative/tmp", fs::current_path() / "relative" / "tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scoped to one iteration, so each case starts from the TMPDIR the test process had.
        TmpdirSetTo tmpdir(c.tmpdir);
        auto temp = platform::temp_directory();
        ASSERT_TRUE(temp.has_value()) << temp.error().message();
        EXPECT_EQ(*temp, c.expected);
    }
    // Looking up a missing temporary folder must not create it or any of its parents.
    EXPECT_FALSE(fs::exists(missing.parent_path())); // taking it makes nothing yet
}

// --- make_workdir -----------------------------------------------------------------------

class MakeWorkdir : public ::testing::Test {
protected:
    test::ScratchFolder scratch_;
    // Two levels that do not exist yet, so make_workdir has to create parents as well.
    fs::path base_ = scratch_.path() / "missing" / "parents";
};

TEST_F(MakeWorkdir, MakesAnOwnerOnlyFolderWithItsParentsAndReusesIt) {
    // The second call finds the folder from the first and must reuse it without emptying it, which
    // the file written in the first pass proves.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        auto made = make_workdir(base_, "self-test");
        ASSERT_TRUE(made.has_value()) << made.error().message();
        EXPECT_EQ(*made, base_ / "pl-helpdock-self-test");
        EXPECT_TRUE(fs::is_directory(*made));
        // Exactly owner read, write and search (0700), with nothing for group or others.
        EXPECT_EQ(perms_of(*made), fs::perms::owner_all);
        write_text(*made / "left-by-earlier-run", "x");
    }
    EXPECT_TRUE(fs::exists(base_ / "pl-helpdock-self-test" / "left-by-earlier-run"));
}

TEST_F(MakeWorkdir, MakesTheFolderInATemporaryFolderThatIsMissing) {
    // temp_directory returns the missing base_ unchanged, and make_workdir has to create it.
    TmpdirSetTo tmpdir(base_.string());
    auto temp = platform::temp_directory();
    ASSERT_TRUE(temp.has_value()) << temp.error().message();
    auto made = make_workdir(*temp, "self-test");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(*made, base_ / "pl-helpdock-self-test");
    EXPECT_EQ(perms_of(*made), fs::perms::owner_all);
}

// Session ids are UTF-8 text, and so are names here: the folder's name is the id's bytes.
TEST_F(MakeWorkdir, NamesTheFolderAfterANonAsciiSessionIdAndItsTextReadsBack) {
    // Two ids made of multi-byte UTF-8 sequences; the folder's name must hold their bytes
    // unchanged.
    for (const char* id : {"\xc3\xa9", "\xe4\xbc\x9a\xe8\xaf\x9d"}) {
        SCOPED_TRACE(id);
        auto made = make_workdir(base_, id);
        ASSERT_TRUE(made.has_value()) << made.error().message();
        EXPECT_EQ(made->filename().native(), std::string("pl-helpdock-") + id);
        // path_text is expected to give the native bytes with a '/' joining base and name.
        EXPECT_EQ(platform::path_text(*made), base_.native() + "/pl-helpdock-" + id);
        ASSERT_TRUE(write_msh(*made, "settings").has_value());
        EXPECT_EQ(read_text(*made / "meshagent.msh"), "settings");
        // An empty error code means success; removing each folder here leaves base_ empty for the
        // check below.
        EXPECT_EQ(remove_workdir(*made), std::error_code());
    }
    EXPECT_TRUE(is_empty_folder(base_));
}

TEST_F(MakeWorkdir, RefusesASuffixWithAPathSeparatorAndMakesNothing) {
    fs::create_directories(base_);
    // Backslash is refused too, though POSIX allows it in names, as are a bare separator and an
    // upward step.
    for (const char* suffix : {"../x", "..\\x", "a/b", "/", "\\"}) {
        SCOPED_TRACE(suffix);
        auto made = make_workdir(base_, suffix);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), std::errc::invalid_argument);
    }
    // A refused suffix must leave nothing behind, not even a partly made folder.
    EXPECT_TRUE(is_empty_folder(base_));
}

// What another local user could have put where our folder goes, in a shared /tmp.
TEST_F(MakeWorkdir, UsesAnExistingFolderOnlyIfItIsPrivateAndOurs) {
    using Plant = void (*)(const fs::path& workdir, const fs::path& elsewhere);
    // Each case plants something at the work folder's path before make_workdir runs; an empty
    // expected code marks the one accepted case.
    struct Planted {
        const char* what;
        Plant plant;
        std::error_code expected; // none: accepted
    };
    const Planted cases[] = {
        {"a file", [](const fs::path& w, const fs::path&) { write_text(w, "x"); },
         std::make_error_code(std::errc::file_exists)},
        {"a link to a folder",
         [](const fs::path& w, const fs::path& e) { fs::create_directory_symlink(e, w); },
         std::make_error_code(std::errc::permission_denied)},
        {"a dangling link",
         [](const fs::path& w, const fs::path& e) { fs::create_symlink(e / "none", w); },
         std::make_error_code(std::errc::permission_denied)},
        {"a folder writable by others",
         [](const fs::path& w, const fs::path&) {
             // The mode is set after creation because create_directory's mode is cut down by the
             // umask.
             fs::create_directory(w);
             fs::permissions(w, fs::perms::all);
         },
         std::make_error_code(std::errc::permission_denied)},
        {"a folder writable by the group",
         [](const fs::path& w, const fs::path&) {
             fs::create_directory(w);
             fs::permissions(w, fs::perms::owner_all | fs::perms::group_all);
         },
         std::make_error_code(std::errc::permission_denied)},
        {"our own folder, readable by others",
         [](const fs::path& w, const fs::path&) {
             fs::create_directory(w);
             fs::permissions(w, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
         },
         {}},
    };
    fs::create_directories(base_);
    int n = 0;
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string suffix = "case" + std::to_string(++n);
        const fs::path workdir = base_ / ("pl-helpdock-" + suffix);
        const fs::path elsewhere = scratch_.path() / ("elsewhere-" + suffix);
        fs::create_directory(elsewhere);
        c.plant(workdir, elsewhere);
        // Recorded so a refusal can be checked to leave the planted entry as it was, neither
        // replaced nor removed.
        const fs::file_type planted_type = fs::symlink_status(workdir).type();

        auto made = make_workdir(base_, suffix);

        // Accepted: the folder is readable by others but owned by us and writable only by us.
        if (!c.expected) {
            EXPECT_TRUE(made.has_value()) << made.error().message();
            continue;
        }
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), c.expected) << made.error().message();
        EXPECT_EQ(fs::symlink_status(workdir).type(), planted_type);
        // The links lead into elsewhere, so anything created there would show that make_workdir
        // followed a link.
        EXPECT_TRUE(is_empty_folder(elsewhere));
    }
}

TEST_F(MakeWorkdir, RefusesAFolderOwnedByAnotherUser) {
    const fs::path workdir = base_ / "pl-helpdock-s1";
    fs::create_directories(workdir);
    fs::permissions(workdir, fs::perms::owner_all);
    constexpr uid_t kNobody = 65534;
    // Handing the folder to another user fails without privilege, and then the test cannot run.
    if (::chown(workdir.c_str(), kNobody, kNobody) != 0) {
        GTEST_SKIP() << "giving a folder away needs root";
    }
    auto made = make_workdir(base_, "s1");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), std::errc::permission_denied);
}

TEST_F(MakeWorkdir, ReportsAFileWhereAParentShouldBe) {
    // The parent of base_ exists and base_ itself is a file, so a folder under it cannot be made.
    fs::create_directories(base_.parent_path());
    write_text(base_, "x");
    auto made = make_workdir(base_, "s1");
    ASSERT_FALSE(made.has_value());
    // A failed call must not have replaced the file with a folder.
    EXPECT_TRUE(fs::is_regular_file(base_));
}

// --- remove_workdir ---------------------------------------------------------------------

TEST(RemoveWorkdir, RemovesTheWholeTreeButNothingALinkPointsAt) {
    test::ScratchFolder scratch;
    const fs::path workdir = scratch.path() / "pl-helpdock-s1";
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside / "inner");
    write_text(outside / "inner" / "keep.txt", "keep");
    // A deep tree plus links to a folder and a file outside, and one dangling link, all inside the
    // work folder.
    fs::create_directories(workdir / "a" / "b" / "c");
    write_text(workdir / "a" / "b" / "c" / "deep.bin", "x");
    write_text(workdir / "meshagent64.exe", "x");
    fs::create_directory_symlink(outside, workdir / "a" / "to-folder");
    fs::create_symlink(outside / "inner" / "keep.txt", workdir / "a" / "b" / "to-file");
    fs::create_symlink(scratch.path() / "none", workdir / "dangling");

    // An empty std::error_code converts to false, so this expects success.
    EXPECT_FALSE(remove_workdir(workdir));

    // symlink_status also catches a work folder left behind as a bare link or dangling entry.
    EXPECT_FALSE(fs::exists(fs::symlink_status(workdir)));
    EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));
}

TEST(RemoveWorkdir, RefusesWhatIsNotAFolderAndLeavesIt) {
    test::ScratchFolder scratch;
    const fs::path target = scratch.path() / "target";
    fs::create_directory(target);
    write_text(target / "keep.txt", "keep");
    const fs::path file = scratch.path() / "file";
    write_text(file, "x");
    const fs::path link = scratch.path() / "link";
    fs::create_directory_symlink(target, link);

    // A regular file and a link to a folder are both refused with not_a_directory, and neither is
    // removed.
    for (const fs::path& path : {file, link}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(remove_workdir(path), std::errc::not_a_directory);
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    // A missing path is reported, not treated as already removed.
    EXPECT_EQ(remove_workdir(scratch.path() / "missing"), std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace pl::agent
