// The content types page files are served with; module scripts must be text/javascript.
#include <gtest/gtest.h>

#include "shell/mime_type.hpp"

namespace pl::shell {
namespace {

// The rows require lookup by the name's own suffix and case-sensitive matching. "/INDEX.HTML", a
// dot only in a folder name, no suffix at all, and an unlisted suffix such as .md all fall back to
// application/octet-stream.
TEST(MimeType, ByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    for (const Case& c : {
             Case{"/index.html", "text/html"},
             Case{"/styles.css", "text/css"},
             Case{"/bridge/core.js", "text/javascript"},
             Case{"/bridge/leaf.mjs", "text/javascript"},
             Case{"/bridge/package.json", "application/json"},
             Case{"/icon.png", "image/png"},
             Case{"/bridge/README.md", "application/octet-stream"},
             Case{"/no-extension", "application/octet-stream"},
             Case{"/dotted.folder/file", "application/octet-stream"},
             Case{"/INDEX.HTML", "application/octet-stream"},
         }) {
        // Streaming the path into the failure message makes a failing row name itself.
        EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
    }
}

} // namespace
} // namespace pl::shell
