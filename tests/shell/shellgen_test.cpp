/*
 * Runs the shellgen tool as a child process on a scratch copy of the program's configuration and
 * checks what it writes or refuses. Each ShellgenRun test gets a fresh temporary root holding app/
 * (copied icons plus shell.json, plugins.json and the grant file, from texts kept in members) and
 * ui/ with one index.html. A test edits those texts by single substitution and calls generate to
 * write them out and run the tool. It then inspects the exit status, stderr, the generated
 * page_assets.cpp and shell_tables.cpp, or the depfile. A refusal must be exit status 1 with one
 * line of error text.
 */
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

// Parent folders are created first so that nested page names such as bridge/core.js can be
// written.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Only the first occurrence is replaced. A pattern that is not found fails the test and leaves the
// text unchanged, so a stale pattern cannot pass silently as an unmodified configuration.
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
        // The pid and test name keep concurrent test processes and different tests out of each
        // other's folders; leftovers from an earlier run are removed first.
        root_ = fs::temp_directory_path() /
                ("pl-shellgen-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "app");
        fs::copy(fs::path(PL_APP_DIR) / "icons", root_ / "app" / "icons",
                 fs::copy_options::recursive);
        // The shipped shell.json shows "index.html", so this one file is enough for a valid
        // configuration.
        write_text(root_ / "ui" / "index.html", "<!doctype html>\n");
        shell_ = read_text(fs::path(PL_APP_DIR) / "shell.json");
        grant_ = read_text(fs::path(PL_APP_DIR) / "capabilities" / "main.json");
        plugins_ = read_text(PL_PLUGIN_MANIFESTS);
    }
    void TearDown() override { fs::remove_all(root_); }

    // An empty grant_ leaves the grant folder empty.
    pl::test::ProgramResult generate() {
        write_text(root_ / "app" / "shell.json", shell_);
        write_text(root_ / "app" / "plugins.json", plugins_);
        fs::remove_all(root_ / "app" / "capabilities");
        fs::create_directories(root_ / "app" / "capabilities");
        if (!grant_.empty()) {
            write_text(root_ / "app" / "capabilities" / "main.json", grant_);
        }
        // The tool reads the two configuration files and writes its sources, under the pl::shell
        // namespace, and a depfile into out/.
        return pl::test::run_program(PL_SHELLGEN_EXE,
                                     {"--config", (root_ / "app" / "shell.json").string(),
                                      "--plugins", (root_ / "app" / "plugins.json").string(),
                                      "--out", (root_ / "out").string(), "--namespace", "pl::shell",
                                      "--depfile", (root_ / "out" / "shellgen.d").string()});
    }

    fs::path page(std::string_view name) const { return root_ / "ui" / fs::path(name); }

    fs::path root_;
    std::string shell_;
    std::string grant_;
    std::string plugins_;
};

// Requires exit status 1, the message somewhere in stderr, and the first newline as the last
// character, so the error text is exactly one line.
void expect_one_line_refusal(const pl::test::ProgramResult& result, std::string_view message,
                             std::string_view what) {
    EXPECT_EQ(result.exit_status, 1) << what;
    EXPECT_NE(result.err.find(message), std::string::npos) << what << ": " << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << what << ": " << result.err;
}

TEST_F(ShellgenRun, WritesTheSourcesForAValidConfiguration) {
    auto result = generate();
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(fs::exists(root_ / "out" / "page_assets.cpp"));
    EXPECT_TRUE(fs::exists(root_ / "out" / "shell_tables.cpp"));
}

// The file field picks which text a case edits: "shell", "grant" or "plugins". "no grant" removes
// the grant file instead of editing it.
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
        {"second window", "shell", "\"windows\": [", "\"windows\": [{\"label\": \"other\"}, ",
         "'windows' must hold exactly one window"},
        {"no grant file", "no grant", "", "", "holds no grant file"},
        {"grant of a deny permission", "grant", "\"core:event:allow-listen\"",
         "\"core:event:deny-listen\"", "grants deny permission 'deny-listen'"},
        {"command listed twice", "plugins", "\"app_hide\", \"app_show\"",
         "\"app_hide\", \"app_show\", \"app_hide\"", "command 'app_hide' listed twice"},
        {"commands with one permission", "plugins", "\"app_hide\", \"app_show\"",
         "\"app_hide\", \"app-hide\", \"app_show\"", "command 'app-hide' listed twice"},
        {"deny in a plugin's default set", "plugins", "\"allow-version\", \"allow-name\"",
         "\"deny-version\", \"allow-name\"", "default set names deny permission 'deny-version'"},
        {"deny in the core default set", "plugins", "\"core:path:default\",",
         "\"core:path:default\", \"core:event:deny-emit\",",
         "core: default set names deny permission 'core:event:deny-emit'"},
    };
    // The originals are kept so that each case starts from unmodified texts and changes just one
    // file.
    const std::string shell = shell_;
    const std::string grant = grant_;
    const std::string plugins = plugins_;
    for (const auto& c : cases) {
        shell_ = c.file == "shell" ? replaced(shell, c.from, c.to) : shell;
        grant_ = c.file == "grant" ? replaced(grant, c.from, c.to) : grant;
        // An empty grant_ makes generate leave the grant folder empty.
        grant_ = c.file == "no grant" ? "" : grant_;
        plugins_ = c.file == "plugins" ? replaced(plugins, c.from, c.to) : plugins;
        expect_one_line_refusal(generate(), c.message, c.what);
    }
}

// Leading zeros in numeric parts, two or four parts, a "v" prefix, empty or zero-led pre-release
// parts, empty build text, '_', trailing space and the empty string must all be refused.
TEST_F(ShellgenRun, TakesOnlySemanticVersionsAndKeepsThemAsWritten) {
    const struct {
        std::string_view version;
        bool valid;
    } cases[] = {
        {"0.1.0", true},
        {"1.0.0-rc.1", true},
        {"1.0.0+b", true},
        {"1.0.0-alpha-1.0+build.007", true},
        {"10.20.30-0A.x-y.0", true},
        {"01.0.0", false},
        {"1.00.0", false},
        {"1.0", false},
        {"1.0.0.0", false},
        {"v1.0.0", false},
        {"1.0.0-", false},
        {"1.0.0+", false},
        {"1.0.0-01", false},
        {"1.0.0-a..b", false},
        {"1.0.0-a.", false},
        {"1.0.0+b_c", false},
        {"1.0.0 ", false},
        {"", false},
    };
    const std::string shell = shell_;
    for (const auto& c : cases) {
        const std::string what = "version '" + std::string(c.version) + "'";
        shell_ = replaced(shell, "\"version\": \"0.1.0\"",
                          "\"version\": \"" + std::string(c.version) + "\"");
        auto result = generate();
        if (!c.valid) {
            expect_one_line_refusal(result, "'version' must be a semantic version", what);
            continue;
        }
        ASSERT_EQ(result.exit_status, 0) << what << ": " << result.err;
        // A valid version is embedded verbatim with its length, e.g. "1.0.0+b" becomes
        // std::string_view{"1.0.0+b", 7}.
        std::string written = "source.version = std::string_view{\"" + std::string(c.version) +
                              "\", " + std::to_string(c.version.size()) + "}";
        EXPECT_NE(read_text(root_ / "out" / "shell_tables.cpp").find(written), std::string::npos)
            << what;
    }
}

// Backslashes, control characters (newline, tab, bell, DEL), '?' and '#' are each refused with one
// line of error text.
TEST_F(ShellgenRun, RefusesPageNamesNoRequestPathCanSpell) {
    const std::string_view names[] = {"back\\slash.html", "new\nline.html", "tab\t.html",
                                      "bell\a.html",      "del\x7f.html",   "query?.html",
                                      "frag#ment.html"};
    for (std::string_view name : names) {
        write_text(page(name), "x");
        expect_one_line_refusal(generate(), "has a name that no request path can spell", name);
        // Removing the file keeps each run down to a single bad name.
        fs::remove(page(name));
    }
}

// Every other name is served, so it must come out escaped wherever the source names it.
TEST_F(ShellgenRun, EscapesOtherPageNamesInTheGeneratedSource) {
    // '"' gets a backslash and each byte outside ASCII a three-digit octal escape (0xc3 0xa9
    // become \303\251, 0xff becomes \377). '/', '*', spaces and '%' stay as written.
    const struct {
        std::string_view name;
        std::string_view escaped;
    } cases[] = {
        {"quote\".html", "\"/quote\\\".html\""},
        {"caf\xc3\xa9.html", "\"/caf\\303\\251.html\""},
        {"raw\xff.html", "\"/raw\\377.html\""},
        {"sub/*.css", "\"/sub/*.css\""},
        {"space and %41.html", "\"/space and %41.html\""},
    };
    // All five pages are written before a single run, so one generated file holds every case.
    for (const auto& c : cases) {
        write_text(page(c.name), "x");
    }
    auto result = generate();
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string source = read_text(root_ / "out" / "page_assets.cpp");
    for (const auto& c : cases) {
        const std::string escaped(c.escaped);
        // Each name must appear both as a "// " comment line and as the first element of a braced
        // entry.
        EXPECT_NE(source.find("// " + escaped + "\n"), std::string::npos) << escaped;
        EXPECT_NE(source.find("{" + escaped + ", "), std::string::npos) << escaped;
    }
    // A syntax-only compile with -Wall -Werror, with PL_APP_SRC_DIR on the include path, checks
    // that the escaped names leave the file valid C++ with no warnings.
    auto compiled = pl::test::run_program(
        PL_CXX_COMPILER, {"-std=c++20", "-fsyntax-only", "-Wall", "-Werror", "-I", PL_APP_SRC_DIR,
                          (root_ / "out" / "page_assets.cpp").string()});
    EXPECT_EQ(compiled.exit_status, 0) << compiled.err;
}

// Notes about the page files are not page files, at any depth; their folders still are
// watched, so adding a page beside them regenerates.
TEST_F(ShellgenRun, LeavesReadmeNotesOutOfThePageFiles) {
    write_text(page("README.md"), "notes");
    write_text(page("bridge/README.md"), "notes");
    write_text(page("bridge/core.js"), "export {};");
    auto result = generate();
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string source = read_text(root_ / "out" / "page_assets.cpp");
    // Neither README.md, at the top or in bridge/, reaches the generated source or the depfile.
    EXPECT_EQ(source.find("README"), std::string::npos);
    EXPECT_NE(source.find("\"/bridge/core.js\""), std::string::npos);
    const std::string depfile = read_text(root_ / "out" / "shellgen.d");
    EXPECT_EQ(depfile.find("README"), std::string::npos);
    // The trailing space matches the bridge folder as an entry of its own, not merely as a prefix
    // of bridge/core.js.
    EXPECT_NE(depfile.find((root_ / "ui" / "bridge").generic_string() + " "), std::string::npos)
        << depfile;
    EXPECT_NE(depfile.find((root_ / "ui" / "bridge" / "core.js").generic_string()),
              std::string::npos)
        << depfile;
}

} // namespace
