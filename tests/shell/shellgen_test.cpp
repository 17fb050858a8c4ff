#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A copy of the program's configuration beside a page folder of one page.
class ShellgenRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("pl-shellgen-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "app");
        fs::copy(fs::path(PL_APP_DIR) / "icons", root_ / "app" / "icons",
                 fs::copy_options::recursive);
        write_text(root_ / "ui" / "index.html", "<!doctype html>\n");
        shell_ = read_text(fs::path(PL_APP_DIR) / "shell.json");
        grant_ = read_text(fs::path(PL_APP_DIR) / "capabilities" / "main.json");
    }
    void TearDown() override { fs::remove_all(root_); }

    pl::test::ProgramResult generate() {
        write_text(root_ / "app" / "shell.json", shell_);
        write_text(root_ / "app" / "capabilities" / "main.json", grant_);
        return pl::test::run_program(PL_SHELLGEN_EXE,
                                     {"--config", (root_ / "app" / "shell.json").string(),
                                      "--plugins", PL_PLUGIN_MANIFESTS, "--out",
                                      (root_ / "out").string(), "--namespace", "pl::shell"});
    }

    fs::path root_;
    std::string shell_;
    std::string grant_;
};

TEST_F(ShellgenRun, WritesTheSourcesForAValidConfiguration) {
    auto result = generate();
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(fs::exists(root_ / "out" / "page_assets.cpp"));
    EXPECT_TRUE(fs::exists(root_ / "out" / "shell_tables.cpp"));
}

TEST_F(ShellgenRun, RefusesWhatItCannotBuildFaithfully) {
    const struct {
        std::string_view what;
        std::string_view file; // "shell" or "grant"
        std::string_view from;
        std::string_view to;
        std::string_view message;
    } cases[] = {
        {"misspelt permission", "grant", "core:event:allow-emit\"", "core:event:allow-emitt\"",
         "unknown permission 'core:event:allow-emitt'"},
        {"unknown manifest", "grant", "\"core:default\"", "\"core:nosuch:default\"",
         "unknown permission 'core:nosuch:default'"},
        {"permission of the program's own", "grant", "\"core:default\"", "\"allow-cancel\"",
         "'allow-cancel' names no manifest of the shell"},
        {"grant for other windows", "grant", "[\"main\"]", "[\"*\"]",
         "grants are for the window 'main' only"},
        {"grant for remote pages", "grant", "\"local\": true", "\"local\": false",
         "grants are for the program's own pages only"},
        {"misspelt window setting", "shell", "\"resizable\"", "\"resizeable\"",
         "unknown key 'resizeable'"},
        {"setting of the wrong type", "shell", "\"width\": 460", "\"width\": \"460\"",
         "'width' must be a number"},
        {"page the folder lacks", "shell", "\"url\": \"index.html\"", "\"url\": \"start.html\"",
         "shows 'start.html', which the page folder does not hold"},
        {"outside address", "shell", "\"url\": \"index.html\"", "\"url\": \"https://example.com/\"",
         "'url' must name a page of the page folder"},
        {"no window main", "shell", "\"label\": \"main\"", "\"label\": \"other\"",
         "no window 'main'"},
        {"missing page folder", "shell", "\"../ui\"", "\"../pages\"", "is not a folder"},
        {"no icon file", "shell", "\"icons/icon.ico\"", "\"icons/32x32.png\"",
         "the icon list names no .ico file"},
    };
    const std::string shell = shell_;
    const std::string grant = grant_;
    for (const auto& c : cases) {
        shell_ = c.file == "shell" ? replaced(shell, c.from, c.to) : shell;
        grant_ = c.file == "grant" ? replaced(grant, c.from, c.to) : grant;
        auto result = generate();
        EXPECT_EQ(result.exit_status, 1) << c.what;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.what; // one line
    }
}

} // namespace
