/*
 * Checks the page permissions from the shared built context against the intended grants. The
 * window "main", on local pages only, may call exactly the commands of each core plugin's default
 * set: 88 names carrying 94 grants. Further tests pin the ten plugin manifests, each command's
 * allow/deny pair, and how route_page_command allows a call or refuses it as not allowed by ACL.
 * They also cover how plugin commands split from application commands and how an explicit denial
 * or an app manifest overrules a grant. Every test reads the same shared permissions except the
 * last, which builds its own.
 */
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "built_context.hpp"
#include "shell/command_access.hpp"

namespace pl::shell {
namespace {

// Returns a reference into the shared built context, so every test reads one and the same
// permissions object.
const PagePermissions& permissions() {
    return test::built_context().permissions;
}

// What the page of the window "main" may call: the core default sets, plugin by plugin.
const std::map<std::string_view, std::vector<std::string_view>> kGrantedCommands = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
};

// emit and listen of the event plugin carry three grants, emit_to and unlisten two, and every
// other granted command one. Over 88 commands that gives 84 × 1 + 2 × 3 + 2 × 2 = 94 grants.
std::size_t expected_grants(std::string_view name) {
    if (name == "plugin:event|emit" || name == "plugin:event|listen") {
        return 3;
    }
    if (name == "plugin:event|emit_to" || name == "plugin:event|unlisten") {
        return 2;
    }
    return 1;
}

TEST(PagePermissions, AllowsExactlyTheCoreDefaultSets) {
    std::vector<std::string> expected;
    for (const auto& [plugin, commands] : kGrantedCommands) {
        for (std::string_view command : commands) {
            // Names take the form "plugin:<plugin>|<command>", e.g. "plugin:event|listen".
            expected.push_back("plugin:" + std::string(plugin) + "|" + std::string(command));
        }
    }
    std::sort(expected.begin(), expected.end());
    // The counts add up per plugin: app 7, event 4, image 5, menu 22, path 8, resources 1, tray
    // 11, webview 4 and window 26 make 88.
    ASSERT_EQ(expected.size(), 88u);

    std::vector<std::string> allowed;
    std::size_t grants = 0;
    // expected is sorted, so this comparison needs allowed to iterate its names in sorted order.
    for (const auto& [name, list] : permissions().allowed) {
        allowed.push_back(name);
        grants += list.size();
        EXPECT_EQ(list.size(), expected_grants(name)) << name;
    }
    EXPECT_EQ(allowed, expected);
    EXPECT_EQ(grants, 94u);
}

// Every grant must be for local pages and carry exactly one window pattern, with source "main" and
// four tokens. It must also have no web-view pattern and no scope number.
TEST(PagePermissions, EveryGrantIsForLocalPagesOfTheWindowMain) {
    for (const auto& [name, grants] : permissions().allowed) {
        for (const CommandGrant& grant : grants) {
            EXPECT_EQ(grant.origin, GrantOrigin::Local) << name;
            ASSERT_EQ(grant.window_patterns.size(), 1u) << name;
            EXPECT_EQ(grant.window_patterns[0].source(), "main") << name;
            EXPECT_EQ(grant.window_patterns[0].tokens().size(), 4u) << name;
            EXPECT_TRUE(grant.webview_patterns.empty()) << name;
            EXPECT_FALSE(grant.scope_number) << name;
        }
    }
    // No denials, scopes or app manifest are part of the built permissions.
    EXPECT_TRUE(permissions().denied.empty());
    EXPECT_TRUE(permissions().command_scopes.empty());
    EXPECT_TRUE(permissions().global_scopes.empty());
    EXPECT_FALSE(permissions().app_manifest_present);
}

// Each manifest holds two permissions per command it names, and default_members counts its default
// set. "core" names no commands; its nine members are other manifests' default sets.
TEST(PagePermissions, HoldsTheShellsTenManifests) {
    // The window and web-view manifests hold the commands granted or refused by name here,
    // not every command those plugins have.
    const struct {
        std::string_view key;
        std::size_t commands;
        std::size_t default_members;
    } cases[] = {
        {"core", 0, 9},           {"core:app", 14, 7},   {"core:event", 4, 4},
        {"core:image", 5, 5},     {"core:menu", 22, 22}, {"core:path", 8, 8},
        {"core:resources", 1, 1}, {"core:tray", 11, 11}, {"core:webview", 4, 4},
        {"core:window", 27, 26},
    };
    ASSERT_EQ(permissions().manifests.size(), std::size(cases));
    for (const auto& c : cases) {
        auto found = permissions().manifests.find(std::string(c.key));
        ASSERT_NE(found, permissions().manifests.end()) << c.key;
        const Manifest& manifest = found->second;
        // One allow- and one deny- permission per command, e.g. core:menu's 22 commands give 44
        // permissions.
        EXPECT_EQ(manifest.permissions.size(), 2 * c.commands) << c.key;
        EXPECT_EQ(manifest.default_set.identifier, "default");
        EXPECT_EQ(manifest.default_set.description, "");
        EXPECT_EQ(manifest.default_set.members.size(), c.default_members) << c.key;
        EXPECT_TRUE(manifest.permission_sets.empty());
        EXPECT_FALSE(manifest.global_scope_schema);
    }
    // Vector equality also fixes the order in which the core default set lists its members.
    EXPECT_EQ(permissions().manifests.at("core").default_set.members,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(PagePermissions, EachPluginCommandHasAnAllowAndADenyPermission) {
    for (const auto& [key, manifest] : permissions().manifests) {
        for (const auto& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            // An id without the "allow-" prefix is treated as a deny permission, and the id check
            // below then requires "deny-".
            bool allows = id.starts_with("allow-");
            const auto& commands = allows ? permission.allow_commands : permission.deny_commands;
            const auto& none = allows ? permission.deny_commands : permission.allow_commands;
            ASSERT_EQ(commands.size(), 1u) << id;
            EXPECT_TRUE(none.empty()) << id;
            std::string hyphenated = commands[0];
            std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
            // An id is its prefix plus the command with '_' turned into '-', e.g. set_as_app_menu
            // gives allow-set-as-app-menu. The opposite twin must exist as well.
            EXPECT_EQ(id, (allows ? "allow-" : "deny-") + hyphenated);
            std::string twin = (allows ? "deny-" : "allow-") + hyphenated;
            EXPECT_TRUE(manifest.permissions.contains(twin)) << twin;
        }
        for (const std::string& member : manifest.default_set.members) {
            // Plugin default sets must name permissions of their own manifest; "core" is exempt
            // because its members name other manifests' sets.
            EXPECT_TRUE(key == "core" || manifest.permissions.contains(member)) << member;
        }
    }
    // The default sets are what the page is granted.
    for (const auto& [plugin, commands] : kGrantedCommands) {
        const Manifest& manifest = permissions().manifests.at("core:" + std::string(plugin));
        // Member counts match the granted command counts per plugin, tying the default sets to
        // kGrantedCommands.
        EXPECT_EQ(manifest.default_set.members.size(), commands.size()) << plugin;
    }
}

struct Expectation {
    std::string_view name;
    PageOrigin origin;
    std::string_view window;
    std::string_view webview;
    // An empty refusal means the call must route; otherwise route must fail with exactly this
    // text.
    std::string_view refusal; // empty: the command goes ahead
};

// Grants need the window label "main" exactly, so "Main", empty and "main2" are refused, and they
// need a Local origin. The web-view label does not matter. A name without '|' or with an unknown
// plugin is refused with the same text. "cancel" goes ahead from any window and either origin.
TEST(PageCommandRouting, DecidesLikeTheAccessTable) {
    constexpr auto Local = PageOrigin::Local;
    constexpr auto Remote = PageOrigin::Remote;
    const Expectation cases[] = {
        {"plugin:event|listen", Local, "main", "main", ""},
        {"plugin:event|emit", Local, "main", "main", ""},
        {"plugin:event|unlisten", Local, "main", "main", ""},
        {"plugin:window|title", Local, "main", "main", ""},
        {"plugin:app|shell_version", Local, "main", "main", ""},
        {"plugin:window|set_title", Local, "main", "main",
         "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:app|app_hide", Local, "main", "main",
         "Command plugin:app|app_hide not allowed by ACL"},
        {"plugin:nosuch|thing", Local, "main", "main",
         "Command plugin:nosuch|thing not allowed by ACL"},
        {"plugin:event", Local, "main", "main", "Command plugin:event not allowed by ACL"},
        {"plugin:event|listen", Local, "Main", "Main",
         "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", Local, "", "", "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", Local, "main2", "main2",
         "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", Remote, "main", "main",
         "Command plugin:event|listen not allowed by ACL"},
        // Grants name windows, not web views.
        {"plugin:event|listen", Local, "other", "main",
         "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", Local, "main", "other", ""},
        {"cancel", Local, "main", "main", ""},
        {"cancel", Remote, "other", "other", ""},
    };
    for (const auto& c : cases) {
        // The call is given as name, origin, window label and web-view label.
        auto route = route_page_command(permissions(), {c.name, c.origin, c.window, c.webview});
        if (c.refusal.empty()) {
            EXPECT_TRUE(route) << c.name << " from " << c.window;
        } else {
            ASSERT_FALSE(route) << c.name << " from " << c.window;
            EXPECT_EQ(route.error().text(), c.refusal);
        }
    }
}

// Plugin names split at ':' and '|' into plugin and command. Any other name becomes an AppCommand,
// known or not, and the not-found text is built from it by the caller.
TEST(PageCommandRouting, SplitsPluginAndApplicationCommands) {
    auto listen = route_page_command(permissions(),
                                     {"plugin:event|listen", PageOrigin::Local, "main", "main"});
    ASSERT_TRUE(listen);
    EXPECT_EQ(std::get<PluginCommand>(*listen), (PluginCommand{"event", "listen"}));

    auto cancel = route_page_command(permissions(), {"cancel", PageOrigin::Local, "main", "main"});
    ASSERT_TRUE(cancel);
    EXPECT_EQ(std::get<AppCommand>(*cancel), AppCommand{"cancel"});

    // The handler knows "cancel" only; what it does not take is not found.
    auto unknown = route_page_command(permissions(), {"reboot", PageOrigin::Local, "main", "main"});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(CommandRefusal::not_found(std::get<AppCommand>(*unknown).name).text(),
              "Command reboot not found");
}

// A single grant with only the main window pattern is enough to allow the call in permissions
// built by hand.
TEST(PageCommandRouting, ExplicitDenialAndAnAppManifestOverrule) {
    PagePermissions changed;
    changed.allowed["plugin:event|listen"].push_back({});
    changed.allowed["plugin:event|listen"].back().window_patterns.push_back(*main_window_pattern());
    const PageCommandCall listen{"plugin:event|listen", PageOrigin::Local, "main", "main"};
    EXPECT_TRUE(route_page_command(changed, listen));

    // An entry in denied overrules the grant even with an empty list.
    changed.denied["plugin:event|listen"] = {};
    EXPECT_FALSE(route_page_command(changed, listen));

    // Without this flag, "cancel" routes with no grant at all, as the earlier test shows; with it,
    // application commands are refused by ACL.
    changed.app_manifest_present = true;
    auto cancel = route_page_command(changed, {"cancel", PageOrigin::Local, "main", "main"});
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().text(), "Command cancel not allowed by ACL");
}

} // namespace
} // namespace pl::shell
