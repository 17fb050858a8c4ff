/*
 * Checks the two text parsers against tables of accepted and refused inputs, then the single built
 * AppContext: its package identity, its one fixed-size window, its build, security and icon
 * settings, and an asset provider that serves every file of the page folder unchanged.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "built_context.hpp"
#include "shell/app_context.hpp"

namespace pl::shell {
namespace {

// Every test reads the same shared context from the test helper.
const AppContext& context() {
    return test::built_context();
}

// The cases follow semantic versioning. A number may be as large as 18446744073709551615, the
// largest 64-bit unsigned value, and one more is refused. Leading zeros are refused in numbers and
// numeric pre-release parts (01), but build metadata such as 007 keeps them. Empty parts (a
// trailing - or +, a..b), an underscore, a second + and a leading space are refused.
TEST(SemanticVersionText, ParsesVersionsAndKeepsTheirPreReleaseAndBuildParts) {
    const struct {
        std::string_view text;
        std::optional<SemanticVersion> version;
    } cases[] = {
        {"0.1.0", SemanticVersion{0, 1, 0}},
        {"10.20.30", SemanticVersion{10, 20, 30}},
        {"18446744073709551615.0.0", SemanticVersion{18446744073709551615ULL, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"0.1", std::nullopt},
        {"0.1.0.0", std::nullopt},
        {"1.0.0-rc.1", SemanticVersion{1, 0, 0, "rc.1", ""}},
        {"1.0.0+b", SemanticVersion{1, 0, 0, "", "b"}},
        {"1.0.0-alpha-1.0.x+build.007", SemanticVersion{1, 0, 0, "alpha-1.0.x", "build.007"}},
        {"1.0.0-0", SemanticVersion{1, 0, 0, "0", ""}},
        {"1.0.0-01", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-a..b", std::nullopt},
        {"1.0.0+b_c", std::nullopt},
        {"1.0.0+b+c", std::nullopt},
        {"1.0-rc.1", std::nullopt},
        {"01.1.0", std::nullopt},
        {"0..0", std::nullopt},
        {"a.b.c", std::nullopt},
        {" 0.1.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semantic_version(c.text);
        ASSERT_EQ(parsed.has_value(), c.version.has_value()) << c.text;
        if (c.version) {
            EXPECT_EQ(*parsed, *c.version) << c.text;
        } else {
            // Every refusal carries the same message with the text quoted, for example invalid
            // version: '0.1'.
            EXPECT_EQ(parsed.error().text(), "invalid version: '" + std::string(c.text) + "'");
        }
    }
}

// A missing port defaults by scheme (https to 443, http to 80) and a missing path to "/". Only
// http and https are taken, a port must be non-empty and within 1..65535, and user info, queries,
// spaces and a missing scheme are refused.
TEST(ServerAddressText, ParsesLocalDevelopmentAddresses) {
    const struct {
        std::string_view text;
        std::optional<ServerAddress> address;
    } cases[] = {
        {"http://127.0.0.1:1430", ServerAddress{"http", "127.0.0.1", 1430, "/"}},
        {"https://localhost", ServerAddress{"https", "localhost", 443, "/"}},
        {"http://localhost/app/", ServerAddress{"http", "localhost", 80, "/app/"}},
        {"ftp://localhost", std::nullopt},
        {"http://", std::nullopt},
        {"http://:80", std::nullopt},
        {"http://host:0", std::nullopt},
        {"http://host:65536", std::nullopt},
        {"http://host:", std::nullopt},
        {"http://user@host", std::nullopt},
        {"http://host/?q", std::nullopt},
        {"http://ho st", std::nullopt},
        {"localhost:1430", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_server_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
        // Only acceptance and the parsed fields are checked here, not the error text.
        if (c.address) {
            EXPECT_EQ(*parsed, *c.address) << c.text;
        }
    }
}

TEST(AppContext, ReportsTheProductNameAndVersion) {
    const PackageInfo& package = context().package;
    EXPECT_EQ(package.name, "Pelloran Remote Support");
    EXPECT_EQ(package.version, (SemanticVersion{0, 1, 0}));
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "");
    EXPECT_EQ(package.package_name, "pl-helpdock");
    // The user agent the support server sees carries the same version.
    EXPECT_EQ(context().config.version, pl::build::kVersion);
}

TEST(AppContext, HoldsTheOneFixedSizeWindow) {
    const ShellConfig& config = context().config;
    EXPECT_EQ(config.product_name, "Pelloran Remote Support");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.identifier, "com.pelloran.helpdock");

    // Minimum and maximum equal the size, so together with resizable set to false the window
    // cannot change size; center places it.
    WindowConfig expected;
    expected.label = "main";
    expected.url = "index.html";
    expected.title = "Pelloran Remote Support";
    expected.width = 460;
    expected.height = 360;
    expected.min_width = 460;
    expected.min_height = 360;
    expected.max_width = 460;
    expected.max_height = 360;
    expected.center = true;
    expected.resizable = false;
    ASSERT_EQ(config.windows.size(), 1u);
    EXPECT_EQ(config.windows[0], expected);
    // What the window relies on of the shell's defaults.
    const WindowConfig& window = config.windows[0];
    // Checked on their own, so a change to WindowConfig's defaults, which the equality above would
    // follow, still fails here.
    EXPECT_TRUE(window.create && window.visible && window.focus && window.decorations &&
                window.closable);
    EXPECT_FALSE(window.fullscreen || window.maximized || window.transparent ||
                 window.javascript_disabled);
    // Neither coordinate is set, which leaves placement to center.
    EXPECT_FALSE(window.x || window.y);
}

TEST(AppContext, HoldsBuildSecurityAndPackagingSettings) {
    const ShellConfig& config = context().config;
    EXPECT_EQ(config.build.page_folder, "../ui");
    EXPECT_EQ(config.build.dev_server.host, "127.0.0.1");
    EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.ico"}));
    EXPECT_FALSE(config.security.csp);
    EXPECT_FALSE(config.security.dev_csp);
    EXPECT_TRUE(config.plugins.empty());
}

// A file that cannot be read gives an empty vector, so the comparison fails instead of throwing.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the shell serves is the page folder, byte for byte, on every target's decoder.
TEST(AppContext, ServesEveryPageFileThroughItsProvider) {
    ASSERT_NE(context().assets, nullptr);
    // The provider is set up before any lookup, and the window's start page must be served first.
    context().assets->setup();
    EXPECT_TRUE(context().assets->get("/" + context().config.windows[0].url));

    const std::filesystem::path folder = PL_UI_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // The README.md in the page folder is not expected among the served files.
        if (!entry.is_regular_file() || entry.path().filename() == "README.md") {
            continue;
        }
        ++files;
        // Lookup keys are the path relative to the page folder with forward slashes and a leading
        // slash, for example /index.html.
        const std::string path = "/" + entry.path().lexically_relative(folder).generic_string();
        auto served = context().assets->get(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(*served, file_bytes(entry.path())) << path;
    }
    EXPECT_GT(files, 0u);
    // Equal counts mean the provider holds nothing beyond the folder's files, and its entries
    // match the PAGE_ASSETS table in size.
    EXPECT_EQ(context().assets->entries().size(), files);
    EXPECT_EQ(context().assets->entries().size(), PAGE_ASSETS.entries.size());
}

} // namespace
} // namespace pl::shell
