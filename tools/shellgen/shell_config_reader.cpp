/*
 * Turns the shell's JSON configuration file into a ShellModel that the generator uses.
 * read_shell_config first rejects unknown top-level keys, then reads six text fields, checks that
 * the version is a semantic version, and reads the single window, the icons, the security policies
 * and the plugin settings, in that order. The first failure is returned, and later parts are not
 * read. Window values are validated against kWindowFields and stored as C++ source text, so that
 * WindowModel::settings can be emitted as written.
 */
#include "shell_config_reader.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "cpp_emit.hpp"

namespace shellgen {
namespace {

// Chooses how window_value checks and renders a value: Text becomes a C++ string literal, both
// number kinds become a cpp_double, and Flag becomes true or false.
enum class Kind { Text, Number, OptionalNumber, Flag };

// read_window walks kWindowFields in order, so settings follow this table's order whatever order
// the JSON keys have.
struct WindowField {
    std::string_view key;   // in the configuration file
    std::string_view field; // of WindowConfig
    Kind kind;
};

// In WindowConfig's declaration order.
constexpr WindowField kWindowFields[] = {
    {"label", "label", Kind::Text},
    {"url", "url", Kind::Text},
    {"title", "title", Kind::Text},
    {"width", "width", Kind::Number},
    {"height", "height", Kind::Number},
    {"minWidth", "min_width", Kind::OptionalNumber},
    {"minHeight", "min_height", Kind::OptionalNumber},
    {"maxWidth", "max_width", Kind::OptionalNumber},
    {"maxHeight", "max_height", Kind::OptionalNumber},
    {"x", "x", Kind::OptionalNumber},
    {"y", "y", Kind::OptionalNumber},
    {"center", "center", Kind::Flag},
    {"resizable", "resizable", Kind::Flag},
    {"create", "create", Kind::Flag},
    {"visible", "visible", Kind::Flag},
    {"focus", "focus", Kind::Flag},
    {"decorations", "decorations", Kind::Flag},
    {"closable", "closable", Kind::Flag},
    {"fullscreen", "fullscreen", Kind::Flag},
    {"maximized", "maximized", Kind::Flag},
    {"transparent", "transparent", Kind::Flag},
    {"javascriptDisabled", "javascript_disabled", Kind::Flag},
};

// Returns the value as C++ source text, or an error naming the file location and the key. Number
// and OptionalNumber accept the same JSON values here.
Expected<std::string, GenError> window_value(const Json& value, const WindowField& field,
                                             const std::string& where) {
    auto wrong = [&](std::string_view expected) {
        return error(where + ": '" + std::string(field.key) + "' must be " + std::string(expected));
    };
    switch (field.kind) {
    case Kind::Text:
        if (!value.is_string()) {
            return wrong("a text");
        }
        return cpp_string(value.get<std::string>());
    case Kind::Number:
    case Kind::OptionalNumber:
        if (!value.is_number()) {
            return wrong("a number");
        }
        return cpp_double(value.get<double>());
    case Kind::Flag:
        if (!value.is_boolean()) {
            return wrong("true or false");
        }
        return std::string(value.get<bool>() ? "true" : "false");
    }
    return wrong("known");
}

// Empty text is not digits, so an empty identifier can never pass as a number.
bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0" and "10" pass, "01" fails.
bool is_number_without_leading_zero(std::string_view text) {
    return is_digits(text) && (text.size() == 1 || text.front() != '0');
}

// Non-empty dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release part
// must not start with "0".
bool are_identifiers(std::string_view text, bool numbers_without_leading_zero) {
    // Takes one dot-separated identifier per pass. An empty identifier fails, so "rc..1", ".rc"
    // and "rc." are all rejected; for example "rc.1" passes, and with the flag set "rc.01" fails.
    while (true) {
        std::string_view id = text.substr(0, text.find('.'));
        bool chars_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                   c == '-';
        });
        if (!chars_ok || (numbers_without_leading_zero && is_digits(id) &&
                          !is_number_without_leading_zero(id))) {
            return false;
        }
        if (id.size() == text.size()) {
            return true;
        }
        // The extra byte skips the dot that ended this identifier.
        text.remove_prefix(id.size() + 1);
    }
}

// MAJOR.MINOR.PATCH, then an optional "-" pre-release and "+" build part.
bool is_semantic_version(std::string_view text) {
    // The build part starts at the first '+', and its identifiers may have leading zeros. The
    // pre-release part starts at the first '-' before that, so "1.0.0-alpha-1" has the pre-release
    // "alpha-1".
    std::string_view rest = text.substr(0, text.find('+'));
    if (rest.size() != text.size() && !are_identifiers(text.substr(rest.size() + 1), false)) {
        return false;
    }
    std::string_view core = rest.substr(0, rest.find('-'));
    if (core.size() != rest.size() && !are_identifiers(rest.substr(core.size() + 1), true)) {
        return false;
    }
    for (int part = 0; part < 3; ++part) {
        std::string_view number = core.substr(0, core.find('.'));
        if (!is_number_without_leading_zero(number) ||
            (part < 2) == (number.size() == core.size())) {
            return false;
        }
        // The min guard covers the last number, which has no dot after it.
        core.remove_prefix(std::min(core.size(), number.size() + 1));
    }
    return true;
}

// Accepts only relative paths that cannot climb out of the page folder. Any "..", even in
// "a..b.html", is rejected, as are "/x.html" and any URL with a scheme.
bool is_page_path(std::string_view url) {
    return !url.empty() && url.front() != '/' && url.find("://") == std::string_view::npos &&
           url.find("..") == std::string_view::npos;
}

Expected<WindowModel, GenError> read_window(const Json& json, const std::string& where) {
    if (!json.is_object()) {
        return error(where + ": expected an object");
    }
    // The defaults hold when the keys are absent, and the URL check below also applies to the
    // default URL.
    WindowModel window{"main", "index.html", {}};
    // known is filled inside the loop, so the unknown-key check only runs once every listed key
    // has passed window_value.
    std::set<std::string> known;
    for (const WindowField& field : kWindowFields) {
        known.insert(std::string(field.key));
        auto found = json.find(std::string(field.key));
        if (found == json.end()) {
            continue;
        }
        auto value = window_value(*found, field, where);
        if (!value) {
            return fail(std::move(value).error());
        }
        // window_value has already confirmed these are strings, so get cannot throw here.
        if (field.key == "label") {
            window.label = found->get<std::string>();
        } else if (field.key == "url") {
            window.url = found->get<std::string>();
        }
        window.settings.emplace_back(std::string(field.field), std::move(*value));
    }
    for (const auto& item : json.items()) {
        if (!known.contains(item.key())) {
            return error(where + ": unknown key '" + item.key() + "'");
        }
    }
    if (!is_page_path(window.url)) {
        return error(where + ": 'url' must name a page of the page folder: '" + window.url + "'");
    }
    return window;
}

Expected<std::vector<WindowModel>, GenError> read_windows(const Json& config,
                                                          const std::string& where) {
    auto found = config.find("windows");
    if (found == config.end() || !found->is_array()) {
        return error(where + ": 'windows' must be a list");
    }
    // The shell creates exactly one window, and the grants are written for it alone.
    if (found->size() != 1) {
        return error(where + ": 'windows' must hold exactly one window, not " +
                     std::to_string(found->size()));
    }
    auto window = read_window(found->front(), where + ": windows[0]");
    if (!window) {
        return fail(std::move(window).error());
    }
    return std::vector<WindowModel>{std::move(*window)};
}

Expected<std::optional<std::string>, GenError> policy_at(const Json& security, std::string_view key,
                                                         const std::string& where) {
    auto found = security.find(std::string(key));
    // A missing key and an explicit null both give an empty optional.
    if (found == security.end() || found->is_null()) {
        return std::optional<std::string>{};
    }
    if (!found->is_string()) {
        return error(where + ": '" + std::string(key) + "' must be a text or null");
    }
    return std::optional<std::string>{found->get<std::string>()};
}

Expected<Ok, GenError> read_security(const Json& config, ShellModel& model,
                                     const std::string& where) {
    auto security = object_at(config, "security", where);
    if (!security) {
        return fail(std::move(security).error());
    }
    std::string inside = where + ": security";
    // Only "csp" and "devCsp" may appear inside security.
    if (auto keys = only_keys(**security, {"csp", "devCsp"}, inside); !keys) {
        return keys;
    }
    auto csp = policy_at(**security, "csp", inside);
    auto dev_csp = policy_at(**security, "devCsp", inside);
    // Both policies are read before the check, and the csp error is reported if both fail.
    if (!csp || !dev_csp) {
        return fail(!csp ? std::move(csp).error() : std::move(dev_csp).error());
    }
    model.csp = std::move(*csp);
    model.dev_csp = std::move(*dev_csp);
    return Ok{};
}

Expected<Ok, GenError> read_plugins(const Json& config, ShellModel& model,
                                    const std::string& where) {
    auto plugins = object_at(config, "plugins", where);
    if (!plugins) {
        return fail(std::move(plugins).error());
    }
    for (const auto& item : (*plugins)->items()) {
        // Any JSON value is accepted and kept as its dump() text, so each plugin's settings reach
        // the model unvalidated.
        model.plugins.emplace_back(item.key(), item.value().dump());
    }
    return Ok{};
}

} // namespace

Expected<ShellModel, GenError> read_shell_config(const std::filesystem::path& file) {
    const std::string where = file.string();
    auto json = read_json(file);
    if (!json) {
        return fail(std::move(json).error());
    }
    const Json& config = *json;
    // The listed keys are the whole allowed set, and any other top-level key fails before any
    // field is read.
    if (auto keys = only_keys(config,
                              {"productName", "version", "identifier", "packageName", "pageFolder",
                               "devServer", "windows", "icons", "security", "plugins"},
                              where);
        !keys) {
        return fail(std::move(keys).error());
    }
    ShellModel model;
    struct TextField {
        std::string_view key;
        std::string* target;
    };
    // Each field's error from text_at is returned as soon as it occurs, so later fields are not
    // read.
    for (auto [key, target] :
         {TextField{"productName", &model.product_name}, TextField{"version", &model.version},
          TextField{"identifier", &model.identifier}, TextField{"packageName", &model.package_name},
          TextField{"pageFolder", &model.page_folder}, TextField{"devServer", &model.dev_server}}) {
        auto text = text_at(config, key, where);
        if (!text) {
            return fail(std::move(text).error());
        }
        *target = std::move(*text);
    }
    // The version is checked after all six texts are read, and the error shows it as a quoted C++
    // string.
    if (!is_semantic_version(model.version)) {
        return error(where +
                     ": 'version' must be a semantic version: " + cpp_string(model.version));
    }
    auto windows = read_windows(config, where);
    if (!windows) {
        return fail(std::move(windows).error());
    }
    model.windows = std::move(*windows);
    auto icons = texts_at(config, "icons", where);
    if (!icons) {
        return fail(std::move(icons).error());
    }
    model.icons = std::move(*icons);
    if (auto read = read_security(config, model, where); !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_plugins(config, model, where); !read) {
        return fail(std::move(read).error());
    }
    return model;
}

} // namespace shellgen
