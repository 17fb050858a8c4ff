// The platform layer's Windows side: names, the temporary folder and error texts as Windows
// reports them.
#include <cstdlib>
#include <windows.h>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "scratch_folder.hpp"
#include "system_description.hpp"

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

// The system's own wording on one line, in UTF-8, its insert filled with what failed: asked
// for without leaving the inserts in, the system formats no message that has one.
TEST(ErrorText, IsTheSystemsDescriptionOnOneLine) {
    const DWORD codes[] = {ERROR_BAD_EXE_FORMAT, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                           ERROR_DIRECTORY, ERROR_INVALID_HANDLE};
    const std::string subject = "\xe4\xbc\x9a\xe8\xaf\x9d.exe";
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        const std::string expected = test::system_description(code, L"\u4f1a\u8bdd.exe");
        ASSERT_FALSE(expected.empty());

        const std::string text =
            error_text(std::error_code(static_cast<int>(code), std::system_category()), subject);

        EXPECT_EQ(text, expected);
        EXPECT_EQ(text.find_first_of("%\r\n"), std::string::npos);
        EXPECT_TRUE(utf8::is_valid(text));
    }
    EXPECT_NE(error_text(std::error_code(ERROR_BAD_EXE_FORMAT, std::system_category()), subject)
                  .find(subject),
              std::string::npos);
}

TEST(ErrorText, ACodeTheSystemHasNoTextForGivesItsNumber) {
    const DWORD code = 0x2000BEEF; // the customer bit: never one of the system's
    ASSERT_TRUE(test::system_description(code, L"x").empty());
    EXPECT_EQ(error_text(std::error_code(static_cast<int>(code), std::system_category()), "x"),
              "Windows error " + std::to_string(code));
}

TEST(ErrorText, OtherCategoriesKeepTheirOwnText) {
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    EXPECT_EQ(error_text(invalid, "x"), invalid.message());
}

} // namespace
} // namespace pl::platform
