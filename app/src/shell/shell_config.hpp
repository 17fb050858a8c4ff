#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace pl::shell {

// A semantic version; the pre-release and build parts are kept as written, without their
// "-" and "+".
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release{};
    std::string build{};
    bool operator==(const SemanticVersion&) const = default;
};

struct VersionError {
    std::string input;
    std::string text() const { return "invalid version: '" + input + "'"; }
    bool operator==(const VersionError&) const = default;
};

// "MAJOR.MINOR.PATCH", each a decimal number without leading zeros, then optionally
// "-PRE.RELEASE" and "+BUILD": non-empty dot-separated identifiers of [0-9A-Za-z-], the
// numeric ones of the pre-release without leading zeros.
Expected<SemanticVersion, VersionError> parse_semantic_version(std::string_view text);

struct ServerAddress {
    std::string scheme; // "http" or "https"
    std::string host;
    std::uint16_t port = 0;
    std::string path; // at least "/"
    bool operator==(const ServerAddress&) const = default;
};

struct AddressError {
    std::string input;
    std::string text() const { return "invalid development server address: '" + input + "'"; }
    bool operator==(const AddressError&) const = default;
};

// "http[s]://host[:port][/path]"; no user, query or fragment.
Expected<ServerAddress, AddressError> parse_server_address(std::string_view text);

// One window as the shell creates it. The initialisers are the shell's own defaults;
// sizes are logical pixels of the inner size.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html"; // a page of the page files
    std::string title = "Untitled";
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool javascript_disabled = false;
    bool operator==(const WindowConfig&) const = default;
};

struct BuildConfig {
    std::string page_folder; // relative to the folder of the configuration
    ServerAddress dev_server;
};

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    BuildConfig build;
    std::vector<std::string> icons;
    SecurityConfig security;
    std::map<std::string, std::string> plugins; // plugin name -> its settings as JSON text
};

// What the shell reports as the program's name and version.
struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

} // namespace pl::shell
