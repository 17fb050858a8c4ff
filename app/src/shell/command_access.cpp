/*
 * Decides where a command posted by a page goes. route_page_command checks the call against the
 * permission lists when a grant is needed, then returns an AppCommand for the program's handler or
 * a PluginCommand split from the "plugin:" name.
 */
#include "shell/command_access.hpp"

#include <algorithm>

namespace pl::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The caller must pass a name that starts with kPluginPrefix. "plugin:fs|read" gives {"fs","read"}
// and "plugin:fs" gives {"fs",""}. In "plugin:fs|read|x", everything from the second "|" on is
// dropped.
PluginCommand split_plugin_command(std::string_view name) {
    std::string_view rest = name.substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
        return {std::string(rest), ""};
    }
    std::string_view command = rest.substr(bar + 1);
    return {std::string(rest.substr(0, bar)), std::string(command.substr(0, command.find('|')))};
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [label](const GlobPattern& p) { return p.matches(label); });
}

bool grant_matches(const CommandGrant& grant, const PageCommandCall& call) {
    // A Local grant refuses calls from pages that are not local; a grant of any other origin does
    // not look at the page's origin.
    if (grant.origin == GrantOrigin::Local && call.origin != PageOrigin::Local) {
        return false;
    }
    // A match on either the webview label or the window label is enough.
    return any_matches(grant.webview_patterns, call.webview_label) ||
           any_matches(grant.window_patterns, call.window_label);
}

bool is_granted(const PagePermissions& permissions, const PageCommandCall& call) {
    // Deny is checked first, so a name that is both denied and allowed is refused.
    if (permissions.denied.contains(std::string(call.name))) {
        return false;
    }
    // A name with no allowed entry is refused. With entries, one matching grant is enough.
    auto found = permissions.allowed.find(std::string(call.name));
    if (found == permissions.allowed.end()) {
        return false;
    }
    return std::any_of(found->second.begin(), found->second.end(),
                       [&call](const CommandGrant& g) { return grant_matches(g, call); });
}

} // namespace

std::string CommandRefusal::text() const {
    switch (reason) {
    case Reason::NotAllowed:
        return "Command " + name + " not allowed by ACL";
    case Reason::NotFound:
        return "Command " + name + " not found";
    }
    return "Command " + name + " refused";
}

Expected<PageCommandRoute, CommandRefusal> route_page_command(const PagePermissions& permissions,
                                                              const PageCommandCall& call) {
    bool is_plugin = call.name.starts_with(kPluginPrefix);
    // Without a manifest of its own the program's commands go to its handler unchecked.
    bool needs_grant = is_plugin || permissions.app_manifest_present;
    if (needs_grant && !is_granted(permissions, call)) {
        return fail(CommandRefusal{CommandRefusal::Reason::NotAllowed, std::string(call.name)});
    }
    // An app command keeps its full name, prefix checks aside.
    if (!is_plugin) {
        return PageCommandRoute{AppCommand{std::string(call.name)}};
    }
    return PageCommandRoute{split_plugin_command(call.name)};
}

} // namespace pl::shell
