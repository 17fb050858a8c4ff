// Work folders, the agent file and the agent process as Windows has them: junctions and
// links in stale folders, read-only files, CreateProcessW and TerminateProcess.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include "agent/agent_process.hpp"
#include "agent/footprint.hpp"
#include "agent/payload.hpp"
#include "agent/workdir.hpp"
#include "platform/files.hpp"
#include "run_coroutine.hpp"
#include "run_program.hpp"
#include "scratch_folder.hpp"
#include "system_description.hpp"

namespace pl::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s; // only keeps a broken test from hanging
constexpr auto kSlack = 2s;     // how much later than its bound a wait may end on a busy machine

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets the last-write time `by` into the past; folders too, which std::filesystem cannot here.
void age(const fs::path& path, std::chrono::hours by) {
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path.string();
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -=
        static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::seconds>(by).count()) *
        10'000'000ULL; // 100 ns units
    const FILETIME then{t.LowPart, t.HighPart};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &then));
    CloseHandle(h);
}

// A directory junction at `link` to `target`, made the way mklink /J does. False where the
// file system cannot hold one (Wine's cannot).
bool make_junction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return false;
    }
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring print = target.native();
    // Mount-point reparse data: tag, length, reserved, four offsets and lengths, two names.
    std::vector<WORD> data(8 + substitute.size() + 1 + print.size() + 1, 0);
    const auto bytes = [](std::size_t units) {
        return static_cast<WORD>(units * 2);
    };
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, sizeof tag);
    data[2] = bytes(data.size() - 4);
    data[4] = 0;
    data[5] = bytes(substitute.size());
    data[6] = bytes(substitute.size() + 1);
    data[7] = bytes(print.size());
    std::copy(substitute.begin(), substitute.end(), data.begin() + 8);
    std::copy(print.begin(), print.end(), data.begin() + 8 + substitute.size() + 1);
    DWORD returned = 0;
    const BOOL set = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), bytes(data.size()),
                                     nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    if (!set) {
        RemoveDirectoryW(link.c_str());
    }
    return set;
}

// The names directly inside `folder` as Windows lists them, in order.
std::vector<std::wstring> names_in(const fs::path& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.emplace_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

class StaleFolders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(outside_ / "inner");
        write_text(outside_ / "inner" / "keep.txt", "keep");
        fs::create_directory(base_);
    }
    bool outside_intact() const { return read_bytes(outside_ / "inner" / "keep.txt") == "keep"; }

    test::ScratchFolder scratch_;
    fs::path base_ = scratch_.path() / "base";
    fs::path outside_ = scratch_.path() / "outside";
};

TEST_F(StaleFolders, SweepRemovesOnlyWorkFoldersLastWrittenMoreThanADayAgo) {
    struct Entry {
        const char* name;
        bool folder;
        std::chrono::hours age;
        bool removed;
    };
    const Entry entries[] = {
        {"pl-helpdock-abc", true, 25h, true},     {"pl-helpdock-def", true, 1h, false},
        {"PL-HELPDOCK-old", true, 25h, false},    {"other", true, 25h, false},
        {"pl-helpdock-x.txt", false, 25h, false}, {"pl-helpdock-self-test", true, 25h, true},
        {"pl-helpdock-", true, 25h, true},
    };
    for (const Entry& e : entries) {
        const fs::path path = base_ / e.name;
        if (e.folder) {
            fs::create_directory(path);
            write_text(path / "meshagent.msh", "settings");
        } else {
            write_text(path, "a file");
        }
        age(path, e.age);
    }

    sweep_stale_workdirs(base_);

    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(base_ / e.name), !e.removed);
    }
}

// A running copy's folder, however old its time stamps say it is: the sweep leaves it with
// everything in it while it is held, and treats it like any stale folder once let go. Held,
// not even we can remove it.
TEST_F(StaleFolders, SweepLeavesAFolderThatIsHeldWithItsFilesWhateverItsAge) {
    const std::vector<std::wstring> files{L"meshagent.msh", L"meshagent64.exe"};
    const fs::path held = base_ / "pl-helpdock-held";
    const fs::path let_go = base_ / "pl-helpdock-let-go";
    const fs::path never_held = base_ / "pl-helpdock-never-held";
    for (const fs::path& folder : {held, let_go, never_held}) {
        fs::create_directory(folder);
        for (const std::wstring& file : files) {
            write_text(folder / file, "x");
            age(folder / file, 72h);
        }
        age(folder, 72h);
    }
    platform::FolderHold taken = hold_workdir(held);
    ASSERT_TRUE(taken);
    platform::FolderHold holding = std::move(taken); // as the session hands it on
    ASSERT_TRUE(hold_workdir(let_go));

    sweep_stale_workdirs(base_);

    EXPECT_EQ(names_in(held), files);
    EXPECT_FALSE(fs::exists(let_go));
    EXPECT_FALSE(fs::exists(never_held));

    EXPECT_TRUE(remove_workdir(held)); // it loses its files, but not the folder
    EXPECT_TRUE(fs::is_directory(held));
    holding.release();
    age(held, 72h);
    sweep_stale_workdirs(base_);
    EXPECT_FALSE(fs::exists(held));
}

// A junction inside a stale folder goes as a link; what it points at stays.
TEST_F(StaleFolders, SweepRemovesAJunctionInsideAStaleFolderWithoutFollowingIt) {
    const fs::path stale = base_ / "pl-helpdock-old";
    fs::create_directories(stale / "sub");
    write_text(stale / "sub" / "meshagent64.exe", "agent");
    if (!make_junction(stale / "sub" / "junction", outside_)) {
        GTEST_SKIP() << "this file system cannot make a directory junction (Wine); "
                        "HostLinks covers the same removal with links made outside Wine";
    }
    age(stale, 25h);

    sweep_stale_workdirs(base_);

    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_TRUE(outside_intact());
}

TEST_F(StaleFolders, RemovalRefusesAJunctionToAFolderAndLeavesIt) {
    const fs::path junction = base_ / "pl-helpdock-junction";
    if (!make_junction(junction, outside_)) {
        GTEST_SKIP() << "this file system cannot make a directory junction (Wine)";
    }
    EXPECT_EQ(remove_workdir(junction), std::make_error_code(std::errc::not_a_directory));
    EXPECT_TRUE(fs::exists(fs::symlink_status(junction)));
    EXPECT_TRUE(outside_intact());
}

// Wine cannot make junctions or links itself but shows a Unix symbolic link to a folder as a
// reparse-point folder, as Windows shows a junction. The test run makes such links before
// these tests (host_links.sh) and names the folder in PL_HOST_LINKS.
class HostLinks : public ::testing::Test {
protected:
    void SetUp() override {
        const char* folder = std::getenv("PL_HOST_LINKS");
        if (folder == nullptr) {
            GTEST_SKIP() << "PL_HOST_LINKS is not set (no links made outside Wine)";
        }
        root_ = test::windows_path(folder);
        ASSERT_TRUE(fs::exists(root_ / "outside" / "inner" / "keep.txt")) << root_.string();
    }
    bool outside_intact() const {
        return read_bytes(root_ / "outside" / "inner" / "keep.txt") == "keep";
    }
    fs::path root_;
};

// Wine 8 cannot remove a link without acting on its target (RemoveDirectoryW on it removes
// the target when that is empty, and fails otherwise), so here only the half that matters for
// the customer's files is checked: the sweep never reaches into what a link points at. The
// junction test above checks the whole removal where junctions exist.
TEST_F(HostLinks, SweepNeverFollowsALinkInsideAStaleFolder) {
    const fs::path stale = root_ / "base" / "pl-helpdock-old";
    ASSERT_NE(GetFileAttributesW((stale / "sub" / "link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
              0U);

    sweep_stale_workdirs(root_ / "base");

    EXPECT_TRUE(outside_intact());
}

TEST_F(HostLinks, RemovalRefusesALinkToAFolderAndLeavesIt) {
    const fs::path link = root_ / "base" / "pl-helpdock-link";
    EXPECT_EQ(remove_workdir(link), std::make_error_code(std::errc::not_a_directory));
    EXPECT_NE(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(outside_intact());
}

TEST_F(StaleFolders, MakeWorkdirMakesTheFolderWithItsParentsAndReusesIt) {
    const fs::path base = base_ / "not" / "yet";
    for (int run = 0; run < 2; ++run) {
        auto made = make_workdir(base, "self-test");
        ASSERT_TRUE(made.has_value()) << made.error().message();
        EXPECT_EQ(*made, base / "pl-helpdock-self-test");
        EXPECT_TRUE(fs::is_directory(*made));
    }
    for (const char* suffix : {"..\\x", "a/b"}) {
        SCOPED_TRACE(suffix);
        auto refused = make_workdir(base_, suffix);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), std::make_error_code(std::errc::invalid_argument));
    }
    EXPECT_FALSE(fs::exists(base_.parent_path() / "x"));
    EXPECT_FALSE(fs::exists(base_ / "pl-helpdock-a"));
}

// A session id is UTF-8 text; its folder must hold the same characters, not those bytes read
// in the ANSI code page.
struct NonAsciiId {
    const char* session_id;
    const wchar_t* folder;
};
const NonAsciiId kNonAsciiIds[] = {
    {"\xc3\xa9", L"pl-helpdock-\u00e9"},
    {"\xe4\xbc\x9a\xe8\xaf\x9d", L"pl-helpdock-\u4f1a\u8bdd"},
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", L"pl-helpdock-caf\u00e9 \U0001F600"}, // beyond 16 bits
};

TEST_F(StaleFolders, AWorkFolderForANonAsciiSessionIdHoldsItsCharactersAndIsRemoved) {
    for (const NonAsciiId& id : kNonAsciiIds) {
        SCOPED_TRACE(id.session_id);
        auto made = make_workdir(base_, id.session_id);
        ASSERT_TRUE(made.has_value()) << made.error().message();
        EXPECT_EQ(names_in(base_), std::vector<std::wstring>{id.folder});
        EXPECT_EQ(made->native(), (base_ / id.folder).native());

        ASSERT_TRUE(write_agent(*made).has_value());
        ASSERT_TRUE(write_msh(*made, "settings").has_value());
        EXPECT_EQ(names_in(base_ / id.folder),
                  (std::vector<std::wstring>{L"meshagent.msh", L"meshagent64.exe"}));
        EXPECT_EQ(read_bytes(base_ / id.folder / L"meshagent.msh"), "settings");

        EXPECT_EQ(remove_workdir(*made), std::error_code());
        EXPECT_TRUE(names_in(base_).empty());
    }
}

TEST_F(StaleFolders, AWriteFailureNamesANonAsciiFolderInUtf8) {
    auto made = make_workdir(base_, kNonAsciiIds[1].session_id);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    fs::create_directory(base_ / kNonAsciiIds[1].folder / L"meshagent64.exe");

    auto written = write_agent(*made);

    ASSERT_FALSE(written.has_value());
    const std::string exe =
        test::utf8_of((base_ / kNonAsciiIds[1].folder / L"meshagent64.exe").native());
    EXPECT_TRUE(
        written.error().text().starts_with("failed to write meshagent64.exe to " + exe + ": "))
        << written.error().text();
}

class AgentFile : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(workdir_); }
    void TearDown() override {
        SetFileAttributesW(exe_.c_str(), FILE_ATTRIBUTE_NORMAL); // so the scratch folder goes
    }
    std::string failure_start() const {
        return "failed to write meshagent64.exe to " + exe_.string() + ": ";
    }

    test::ScratchFolder scratch_;
    fs::path workdir_ = scratch_.path() / "pl-helpdock-s1";
    fs::path exe_ = workdir_ / "meshagent64.exe";
};

TEST_F(AgentFile, IsThePayloadByteForByteAndReplacesALongerEarlierFile) {
    write_text(exe_, std::string(embedded::AGENT_PAYLOAD().size() + 4096, 'x'));
    ASSERT_TRUE(write_agent(workdir_).has_value());
    const auto payload = embedded::AGENT_PAYLOAD();
    EXPECT_EQ(read_bytes(exe_), std::string(payload.begin(), payload.end()));
}

TEST_F(AgentFile, AFolderInItsPlaceFailsWithTheFullPath) {
    fs::create_directory(exe_);
    auto written = write_agent(workdir_);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().is<AgentError::WriteExe>());
    EXPECT_TRUE(written.error().text().starts_with(failure_start())) << written.error().text();
}

TEST_F(AgentFile, AReadOnlyEarlierFileFailsWithTheFullPath) {
    write_text(exe_, "an older agent");
    ASSERT_TRUE(SetFileAttributesW(exe_.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE probe = CreateFileW(exe_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        GTEST_SKIP() << "this file system lets us write a read-only file (Wine run as root)";
    }

    auto written = write_agent(workdir_);
    ASSERT_FALSE(written.has_value());
    const std::error_code denied(ERROR_ACCESS_DENIED, std::system_category());
    EXPECT_EQ(written.error().text(), failure_start() + io_error_text(denied));
    EXPECT_EQ(read_bytes(exe_), "an older agent");
}

// What the recorder wrote about how it was started.
std::map<std::string, std::string> wait_for_record(const fs::path& folder) {
    const auto give_up = Clock::now() + kPatience;
    while (!fs::exists(folder / "record.txt") && Clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    std::map<std::string, std::string> record;
    std::ifstream in(folder / "record.txt");
    int arg = 0;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        std::string key = line.substr(0, colon);
        if (key == "arg") {
            key += std::to_string(arg++);
        }
        record[key] = line.substr(colon + 2);
    }
    return record;
}

using test::run_on_pool;

// A handle of our own on the agent (or on a program that started one), to see how it ended.
class ProcessProbe {
public:
    explicit ProcessProbe(const std::string& pid)
        : h_(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(std::stoul(pid)))) {}
    explicit ProcessProbe(HANDLE process) : h_(process) {}
    ~ProcessProbe() {
        if (h_ != nullptr) {
            TerminateProcess(h_, 9); // a test that failed half-way leaves nothing running
            CloseHandle(h_);
        }
    }
    ProcessProbe(const ProcessProbe&) = delete;
    ProcessProbe& operator=(const ProcessProbe&) = delete;

    bool valid() const { return h_ != nullptr; }
    bool running() const { return WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
    bool ends_within(std::chrono::milliseconds limit) const {
        return WaitForSingleObject(h_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }
    // Forced termination, as Windows ends a program that crashed or was ended from outside.
    bool terminate() const {
        return TerminateProcess(h_, 1) && WaitForSingleObject(h_, INFINITE) == WAIT_OBJECT_0;
    }
    DWORD exit_code() const {
        DWORD code = 0;
        GetExitCodeProcess(h_, &code);
        return code;
    }

private:
    HANDLE h_;
};

class AgentProcess : public AgentFile {
protected:
    void install_recorder() { fs::copy_file(test::windows_path(PL_RECORDER_EXE), exe_); }

    AgentChild spawn_recorder() {
        install_recorder();
        auto child = spawn_agent(workdir_);
        EXPECT_TRUE(child.has_value()) << child.error().text();
        return std::move(child).value();
    }
};

// A program of ours that starts `program` through the platform layer and stays running;
// its process handle, or nullptr if it could not be started.
HANDLE start_spawner(const fs::path& program, const fs::path& folder) {
    const std::wstring spawner = test::windows_path(PL_SPAWNER_EXE);
    std::wstring line =
        L"\"" + spawner + L"\" \"" + program.native() + L"\" \"" + folder.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(spawner.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
        return nullptr;
    }
    CloseHandle(started.hThread);
    return started.hProcess;
}

TEST_F(AgentProcess, StartsWithItsFullPathAndRunInTheWorkFolderWithOutputDiscarded) {
    AgentChild child = spawn_recorder();
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.contains("pid"));
    ProcessProbe agent(record["pid"]);

    EXPECT_EQ(record["arg0"], exe_.string());
    EXPECT_EQ(record["arg1"], "run");
    EXPECT_FALSE(record.contains("arg2"));
    EXPECT_EQ(record["command line"], "\"" + exe_.string() + "\" \"run\"");
    EXPECT_EQ(fs::path(record["cwd"]).lexically_normal(), workdir_.lexically_normal());
    EXPECT_EQ(record["out"], "char"); // the null device
    EXPECT_EQ(record["err"], "char");

    run_on_pool(stop_agent(std::move(child)));
}

// A handle of ours that any child could inherit (as our sockets could) stays ours: once we
// close our write end of a pipe, its reader sees the pipe broken although the agent still runs.
TEST_F(AgentProcess, StartsWithoutOurOtherInheritableHandles) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));

    AgentChild child = spawn_recorder();
    auto record = wait_for_record(workdir_);
    ProcessProbe agent(record["pid"]);
    CloseHandle(write_end);

    ASSERT_TRUE(agent.running());
    DWORD available = 0;
    EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(read_end);
    run_on_pool(stop_agent(std::move(child)));
}

TEST_F(AgentProcess, StopTerminatesARunningAgentWithExitCodeOne) {
    AgentChild child = spawn_recorder();
    auto record = wait_for_record(workdir_);
    ProcessProbe agent(record["pid"]);
    ASSERT_TRUE(agent.valid());

    const auto start = Clock::now();
    run_on_pool(stop_agent(std::move(child)));

    EXPECT_LT(Clock::now() - start, kStopWait);
    EXPECT_FALSE(agent.running());
    EXPECT_EQ(agent.exit_code(), 1U);
}

// Terminated, or crashed, a program never runs stop_agent: its agent must end with it all
// the same.
TEST_F(AgentProcess, EndsWhenTheProgramThatStartedItIsTerminated) {
    install_recorder();
    ProcessProbe program(start_spawner(exe_, workdir_));
    ASSERT_TRUE(program.valid());
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.contains("pid"));
    ProcessProbe agent(record["pid"]);
    ASSERT_TRUE(agent.valid());

    ASSERT_TRUE(program.terminate());

    EXPECT_TRUE(agent.ends_within(2s)) << "the agent outlived the program";
}

// The session's end lets go of the folder it held just before removing it, which the hold
// would otherwise refuse.
TEST_F(AgentProcess, TheSessionsEndLetsGoOfItsHoldAndRemovesTheFolder) {
    Footprint footprint;
    {
        auto hold = footprint.hold();
        ASSERT_TRUE(hold);
        platform::FolderHold in_use = hold_workdir(workdir_);
        ASSERT_TRUE(in_use);
        hold->keep(workdir_, std::move(in_use), spawn_recorder());
    }
    auto record = wait_for_record(workdir_);
    ProcessProbe agent(record["pid"]);

    run_on_pool(footprint.stop_agent(kStopWait));
    footprint.remove_workdir();

    EXPECT_FALSE(agent.running());
    EXPECT_FALSE(fs::exists(workdir_));
}

// In the job from its first instruction: a child the agent starts at once is in it too, and
// ends with the program like the agent.
TEST_F(AgentProcess, AChildTheAgentStartsAtOnceEndsWithTheProgram) {
    install_recorder();
    ASSERT_TRUE(SetEnvironmentVariableW(L"PL_RECORDER_GRANDCHILD", L"1")); // reaches the agent
    ProcessProbe program(start_spawner(exe_, workdir_));
    SetEnvironmentVariableW(L"PL_RECORDER_GRANDCHILD", nullptr);
    ASSERT_TRUE(program.valid());
    auto record = wait_for_record(workdir_);
    ASSERT_TRUE(record.contains("pid"));
    ProcessProbe agent(record["pid"]);
    ProcessProbe grandchild(record["grandchild"]);
    ASSERT_TRUE(agent.valid());
    ASSERT_TRUE(grandchild.valid()) << "the agent's stand-in started no child";
    EXPECT_EQ(record["in job"], "yes");

    ASSERT_TRUE(program.terminate());

    EXPECT_TRUE(agent.ends_within(2s)) << "the agent outlived the program";
    EXPECT_TRUE(grandchild.ends_within(2s)) << "the agent's child outlived the program";
}

TEST_F(AgentProcess, DroppingTheHandleLeavesTheAgentRunning) {
    std::map<std::string, std::string> record;
    {
        AgentChild child = spawn_recorder();
        record = wait_for_record(workdir_);
    }
    ProcessProbe agent(record["pid"]);
    ASSERT_TRUE(agent.valid());
    EXPECT_TRUE(agent.running());
}

// The wait after the kill, on a real agent that nobody kills: it gives up after 3 seconds.
TEST_F(AgentProcess, TheWaitAfterTheKillGivesUpAfterThreeSeconds) {
    AgentChild child = spawn_recorder();
    auto record = wait_for_record(workdir_);
    ProcessProbe agent(record["pid"]);

    const auto start = Clock::now();
    const bool ended = run_on_pool(wait_for_exit(child, kStopWait));
    const auto waited = Clock::now() - start;

    EXPECT_FALSE(ended);
    EXPECT_GE(waited, kStopWait);
    EXPECT_LT(waited, kStopWait + kSlack);
    EXPECT_TRUE(agent.running());
    run_on_pool(stop_agent(std::move(child)));
}

// The agent's path is built from its name and the folder's UTF-16 name, whatever its
// characters.
TEST_F(AgentProcess, StartsFromTheWorkFolderOfANonAsciiSessionId) {
    const NonAsciiId& id = kNonAsciiIds[1];
    auto made = make_workdir(scratch_.path(), id.session_id);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const fs::path exe = scratch_.path() / id.folder / L"meshagent64.exe";
    fs::copy_file(test::windows_path(PL_RECORDER_EXE), exe);

    auto child = spawn_agent(*made);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto record = wait_for_record(*made);
    ProcessProbe agent(record["pid"]);

    EXPECT_EQ(record["arg0"], test::utf8_of(exe.native()));
    EXPECT_EQ(fs::path(test::widen(record["cwd"])).lexically_normal(),
              (scratch_.path() / id.folder).lexically_normal());
    run_on_pool(stop_agent(std::move(child).value()));
}

TEST_F(AgentProcess, SpawnFailuresAreReportedWithTheSystemsError) {
    struct Case {
        const char* what;
        DWORD error; // 0: Windows and Wine disagree, any error will do
        void (*plant)(const fs::path& exe);
    };
    const Case cases[] = {
        {"no program file", ERROR_FILE_NOT_FOUND,
         [](const fs::path&) {
         }},
        // The system words this one around an insert for the program ("%1").
        {"not a program", ERROR_BAD_EXE_FORMAT,
         [](const fs::path& exe) {
             write_text(exe, "plain text");
         }},
        {"a folder of its name", 0,
         [](const fs::path& exe) {
             fs::create_directory(exe);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(exe_);
        c.plant(exe_);
        auto child = spawn_agent(workdir_);
        ASSERT_FALSE(child.has_value());
        ASSERT_TRUE(child.error().is<AgentError::Spawn>());
        const std::error_code error = std::get<AgentError::Spawn>(child.error().kind).error;
        ASSERT_EQ(error.category(), std::system_category());
        if (c.error != 0) {
            EXPECT_EQ(error.value(), static_cast<int>(c.error));
        }
        std::string description =
            test::system_description(static_cast<DWORD>(error.value()), L"meshagent64.exe");
        ASSERT_FALSE(description.empty());
        if (description.ends_with('.')) {
            description.pop_back(); // as our texts end
        }
        EXPECT_EQ(child.error().text(), "failed to spawn meshagent64.exe: " + description);
        EXPECT_EQ(child.error().text().find_first_of("%\r\n"), std::string::npos);
    }
}

} // namespace
} // namespace pl::agent
