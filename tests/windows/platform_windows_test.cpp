// The platform layer's Windows side: names and the temporary folder as Windows reports them.
#include <cstdlib>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "scratch_folder.hpp"

namespace pl::platform {
namespace {

namespace fs = std::filesystem;

// Windows (and Wine) keep the signed-in user's name in USERNAME as well.
TEST(Identity, AccountNameIsTheSignedInUsersAndHostNameIsReadable) {
    const char* user = std::getenv("USERNAME");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(account_name(), std::optional<std::string>(user));
    const auto host = dns_host_name();
    ASSERT_TRUE(host.has_value());
    EXPECT_FALSE(host->empty());
    EXPECT_EQ(host->find('\0'), std::string::npos); // the terminating null is not part of it
}

TEST(TempDirectory, FollowsTmpAsWindowsReportsIt) {
    test::ScratchFolder scratch;
    wchar_t saved[MAX_PATH + 1] = {};
    const DWORD had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", scratch.path().c_str()));

    auto temp = temp_directory();

    SetEnvironmentVariableW(L"TMP", had > 0 ? saved : nullptr);
    ASSERT_TRUE(temp.has_value()) << temp.error().message();
    // As GetTempPathW gives it: with a final backslash.
    EXPECT_EQ(temp->native(), scratch.path().native() + L"\\");
}

} // namespace
} // namespace pl::platform
