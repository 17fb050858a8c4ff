/*
 * Reads the plugin manifest file into ManifestModel records and the grant files into a GrantTable
 * that counts allowed and denied commands. Each plugin command becomes an "allow-" and a "deny-"
 * permission, with '_' turned into '-'. A Resolver expands a reference into a list of distinct
 * permissions, following "default" sets recursively and refusing a set that includes itself.
 * read_grants must get the very vector that read_plugin_manifests returned, because add_grants
 * matches permissions by their address in it.
 */
#include "permissions_reader.hpp"

#include <algorithm>
#include <set>

namespace shellgen {
namespace {

constexpr std::string_view kCoreKey = "core";
constexpr std::string_view kDefaultSet = "default";

std::string hyphenated(std::string text) {
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

std::vector<PermissionModel> permissions_for(const std::vector<std::string>& commands) {
    std::vector<PermissionModel> permissions;
    for (const std::string& command : commands) {
        // The command "set_title" gives "allow-set-title", which allows it, and "deny-set-title",
        // which denies it. The list is then sorted by identifier.
        permissions.push_back({"allow-" + hyphenated(command), {command}, {}});
        permissions.push_back({"deny-" + hyphenated(command), {}, {command}});
    }
    std::sort(permissions.begin(), permissions.end(),
              [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    return permissions;
}

const PermissionModel* find_permission(const ManifestModel& manifest, std::string_view id) {
    for (const PermissionModel& p : manifest.permissions) {
        if (p.identifier == id) {
            return &p;
        }
    }
    return nullptr;
}

// Two commands with one permission identifier would make the grant tables ambiguous.
Expected<Ok, GenError> check_unique_commands(const std::vector<std::string>& commands,
                                             const std::string& where) {
    std::set<std::string> identifiers;
    for (const std::string& command : commands) {
        // Commands are compared in hyphenated form, so "set_title" and "set-title" count as a
        // repeat, because both yield "allow-set-title".
        if (!identifiers.insert(hyphenated(command)).second) {
            return error(where + ": command '" + command + "' listed twice");
        }
    }
    return Ok{};
}

const PermissionModel* first_deny(const std::vector<const PermissionModel*>& permissions) {
    for (const PermissionModel* p : permissions) {
        if (!p->deny.empty()) {
            return p;
        }
    }
    return nullptr;
}

Expected<ManifestModel, GenError> read_plugin(const std::string& name, const Json& json,
                                              const std::string& where) {
    std::string inside = where + ": plugin '" + name + "'";
    if (auto keys = only_keys(json, {"commands", "default"}, inside); !keys) {
        return fail(std::move(keys).error());
    }
    auto commands = texts_at(json, "commands", inside);
    auto members = texts_at(json, "default", inside);
    if (!commands || !members) {
        // If both lists are bad, the error for "commands" is the one reported.
        return fail(!commands ? std::move(commands).error() : std::move(members).error());
    }
    if (auto unique = check_unique_commands(*commands, inside); !unique) {
        return fail(std::move(unique).error());
    }
    // The manifest key is "core:" plus the plugin name, such as "core:window". plugin_of removes
    // this prefix again.
    ManifestModel manifest{std::string(kCoreKey) + ":" + name, std::move(*members),
                           permissions_for(*commands)};
    // Members are checked only against this plugin's own permissions, so a plugin's default set
    // can name only its own allow permissions, by plain identifier.
    for (const std::string& member : manifest.default_members) {
        const PermissionModel* permission = find_permission(manifest, member);
        if (permission == nullptr) {
            return error(inside + ": default set names unknown permission '" + member + "'");
        }
        if (!permission->deny.empty()) {
            return error(inside + ": default set names deny permission '" + member + "'");
        }
    }
    return manifest;
}

const ManifestModel* find_manifest(const std::vector<ManifestModel>& manifests,
                                   std::string_view key) {
    for (const ManifestModel& m : manifests) {
        if (m.key == key) {
            return &m;
        }
    }
    return nullptr;
}

struct Reference {
    std::string manifest;
    std::string id;
};

// "core:event:allow-emit" -> ("core:event", "allow-emit"); a plain member belongs to `owner`.
Reference split_reference(const std::string& text, const std::string& owner) {
    // The text is split at its last colon, so a manifest key that contains a colon, such as
    // "core:event", stays whole. Text with no colon belongs to `owner`.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return {owner, text};
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Each top-level reference gets its own Resolver. expanding_ holds the default sets being expanded
// along the current path, so a core default that names "core:default" fails as including itself.
class Resolver {
public:
    explicit Resolver(const std::vector<ManifestModel>& manifests) : manifests_(manifests) {}

    Expected<Ok, GenError> resolve(const Reference& ref, std::vector<const PermissionModel*>& out) {
        const ManifestModel* manifest = find_manifest(manifests_, ref.manifest);
        if (manifest == nullptr) {
            return unknown(ref);
        }
        if (ref.id != kDefaultSet) {
            const PermissionModel* permission = find_permission(*manifest, ref.id);
            if (permission == nullptr) {
                return unknown(ref);
            }
            // A permission reached twice, through different sets, appears in the list only once.
            if (std::find(out.begin(), out.end(), permission) == out.end()) {
                out.push_back(permission);
            }
            return Ok{};
        }
        if (!expanding_.insert(ref.manifest).second) {
            return error("permission set '" + ref.manifest + ":default' includes itself");
        }
        for (const std::string& member : manifest->default_members) {
            if (auto done = resolve(split_reference(member, ref.manifest), out); !done) {
                return done;
            }
        }
        // The set is removed after expanding it, so a set reached along two separate branches is
        // expanded twice rather than flagged as a cycle.
        expanding_.erase(ref.manifest);
        return Ok{};
    }

private:
    static Expected<Ok, GenError> unknown(const Reference& ref) {
        return error("unknown permission '" + ref.manifest + ":" + ref.id + "'");
    }

    const std::vector<ManifestModel>& manifests_;
    std::set<std::string> expanding_;
};

std::string plugin_of(const std::string& manifest_key) {
    return manifest_key.substr(kCoreKey.size() + 1);
}

void add_grants(const std::vector<ManifestModel>& manifests,
                const std::vector<const PermissionModel*>& permissions, GrantTable& table) {
    for (const ManifestModel& manifest : manifests) {
        for (const PermissionModel& p : manifest.permissions) {
            if (std::find(permissions.begin(), permissions.end(), &p) == permissions.end()) {
                continue;
            }
            std::string prefix = "plugin:" + plugin_of(manifest.key) + "|";
            for (const std::string& command : p.allow) {
                ++table.allowed[prefix + command];
            }
            for (const std::string& command : p.deny) {
                ++table.denied[prefix + command];
            }
        }
    }
}

Expected<Ok, GenError> check_grant_target(const Json& grant, const std::string& where) {
    auto local = grant.find("local");
    // 'local' must be present and exactly true. A missing value or false is refused.
    if (local == grant.end() || !local->is_boolean() || !local->get<bool>()) {
        return error(where + ": grants are for the program's own pages only ('local': true)");
    }
    auto windows = texts_at(grant, "windows", where);
    if (!windows) {
        return fail(std::move(windows).error());
    }
    // The list must be exactly ["main"], so an empty list, ["main","main"] or any other window
    // fails.
    if (*windows != std::vector<std::string>{"main"}) {
        return error(where + ": grants are for the window 'main' only");
    }
    return Ok{};
}

Expected<Ok, GenError> read_grant(const std::vector<ManifestModel>& manifests,
                                  const std::filesystem::path& file, GrantTable& table) {
    const std::string where = file.string();
    auto json = read_json(file);
    if (!json) {
        return fail(std::move(json).error());
    }
    if (auto keys = only_keys(
            *json, {"identifier", "description", "local", "windows", "permissions"}, where);
        !keys) {
        return keys;
    }
    // The identifier must be present and must be a text.
    if (auto id = text_at(*json, "identifier", where); !id) {
        return fail(std::move(id).error());
    }
    if (auto target = check_grant_target(*json, where); !target) {
        return target;
    }
    auto entries = texts_at(*json, "permissions", where);
    if (!entries) {
        return fail(std::move(entries).error());
    }
    // Each entry grants anew, so an entry that repeats another adds a second grant.
    for (const std::string& entry : *entries) {
        // An entry has to name its manifest: "allow-emit" alone is refused, while
        // "core:event:allow-emit" or "core:event:default" is resolved.
        if (entry.find(':') == std::string::npos) {
            return error(where + ": '" + entry + "' names no manifest of the shell");
        }
        // Each entry gets a fresh resolver and list, so a permission that two entries both reach
        // is counted twice.
        Resolver resolver(manifests);
        std::vector<const PermissionModel*> permissions;
        if (auto done = resolver.resolve(split_reference(entry, ""), permissions); !done) {
            return error(where + ": " + done.error().text);
        }
        // Plugin default sets already exclude deny permissions, but an entry can still name one
        // directly, as in "core:event:deny-emit".
        if (const PermissionModel* deny = first_deny(permissions); deny != nullptr) {
            return error(where + ": '" + entry + "' grants deny permission '" + deny->identifier +
                         "'; a grant only allows");
        }
        add_grants(manifests, permissions, table);
    }
    return Ok{};
}

} // namespace

Expected<std::vector<ManifestModel>, GenError>
read_plugin_manifests(const std::filesystem::path& file) {
    const std::string where = file.string();
    auto json = read_json(file);
    if (!json) {
        return fail(std::move(json).error());
    }
    if (auto keys = only_keys(*json, {"core", "plugins"}, where); !keys) {
        return fail(std::move(keys).error());
    }
    auto core = object_at(*json, "core", where);
    auto plugins = object_at(*json, "plugins", where);
    if (!core || !plugins) {
        return fail(!core ? std::move(core).error() : std::move(plugins).error());
    }
    auto core_members = texts_at(**core, "default", where + ": core");
    if (!core_members) {
        return fail(std::move(core_members).error());
    }
    // The core manifest has no permissions of its own, only a default set.
    std::vector<ManifestModel> manifests{{std::string(kCoreKey), std::move(*core_members), {}}};
    for (const auto& item : (*plugins)->items()) {
        auto manifest = read_plugin(item.key(), item.value(), where);
        if (!manifest) {
            return fail(std::move(manifest).error());
        }
        manifests.push_back(std::move(*manifest));
    }
    // A prefix sorts before the longer keys that start with it, so "core" comes before every
    // "core:…" key and front() is the core manifest.
    std::sort(manifests.begin(), manifests.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    // Core's default members are checked only here, once every manifest exists, because they name
    // permissions in other manifests. With owner "", a member without a colon resolves to an empty
    // manifest key and is refused as unknown.
    for (const std::string& member : manifests.front().default_members) {
        Resolver resolver(manifests);
        std::vector<const PermissionModel*> permissions;
        if (auto done = resolver.resolve(split_reference(member, ""), permissions); !done) {
            return error(where + ": core: " + done.error().text);
        }
        if (const PermissionModel* deny = first_deny(permissions); deny != nullptr) {
            return error(where + ": core: default set names deny permission '" + member + "'");
        }
    }
    return manifests;
}

Expected<GrantTable, GenError> read_grants(const std::vector<ManifestModel>& manifests,
                                           const std::vector<std::filesystem::path>& files) {
    GrantTable table;
    // All grant files add to one table, in the given order. The first bad file stops the reading,
    // and no table is returned.
    for (const auto& file : files) {
        if (auto done = read_grant(manifests, file, table); !done) {
            return fail(std::move(done).error());
        }
    }
    return table;
}

} // namespace shellgen
