/*
 * Picks a content type from the extension of a path's last component, compared case-sensitively
 * against a fixed table.
 */
#include "shell/mime_type.hpp"

#include <array>
#include <utility>

namespace pl::shell {

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain"},
    }};
    auto slash = path.rfind('/');
    // Only the last component is searched, so a dot in a folder name, as in "/v1.2/app", yields no
    // extension.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        // The extension keeps its dot and starts at the last dot, so "a.min.js" gives ".js".
        // ".JS", or a name with no dot, falls through to application/octet-stream.
        std::string_view extension = name.substr(dot);
        for (const auto& [known, type] : kTypes) {
            if (extension == known) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

} // namespace pl::shell
