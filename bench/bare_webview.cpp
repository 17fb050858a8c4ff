// The comparison for the window benchmark: a bare WebKitGTK window showing the same page
// files, without the shell, the run time or the session.
//   (no option)      WebKitGTK's default settings
//   --ours           the program's own web context and web-view settings
//   --channel        also the program's page channel: a message handler and a post function
//   --try=A,B,...    candidate settings on top, to see what each one is worth
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"
#include "shell/webkit/view_settings.hpp"

namespace {

// Every page request from the `app` scheme is looked up in this, so each bare window is served the
// same embedded page files as the program.
pl::shell::EmbeddedPageAssets assets(pl::shell::PAGE_ASSETS);

// Filled by `parse`. `ours` and `channel` are independent, so `--channel` alone adds the page
// channel to WebKitGTK's default context and settings. `std::less<>` lets `tries.contains` take a
// string literal without building a `std::string`.
struct Options {
    bool ours = false;
    bool channel = false;
    std::set<std::string, std::less<>> tries;
};

// Settings a static status card may not need; each is measured on its own.
constexpr const char* kCandidates[] = {
    "document-cache", "no-page-cache",       "no-webgl", "no-media", "no-storage",
    "no-quirks",      "no-smooth-scrolling", "no-gdk-gl"};

// Only exact names count. "no-webgl" is accepted, while "no-webgl " or "NO-WEBGL" is not.
bool known_candidate(std::string_view name) {
    for (const char* candidate : kCandidates) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

// Stops at the first unknown argument or candidate, and `main` then exits with 2. `--try` may be
// given more than once: its names collect in one set, so a repeated name counts once.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--ours") {
            options.ours = true;
        } else if (arg == "--channel") {
            options.channel = true;
        } else if (arg.starts_with("--try=")) {
            // `substr(6)` drops the six characters of "--try=". An empty field fails the check
            // below, so "--try=no-webgl,,no-media" stops at the empty name between the commas.
            std::istringstream list{std::string(arg.substr(6))};
            for (std::string name; std::getline(list, name, ',');) {
                if (!known_candidate(name)) {
                    std::fprintf(stderr, "pl-bare-webview: unknown setting %s\n", name.c_str());
                    return false;
                }
                options.tries.insert(name);
            }
        } else {
            std::fprintf(stderr, "usage: pl-bare-webview [--ours] [--channel] [--try=A,B]\n");
            return false;
        }
    }
    return true;
}

// Answers one `app:` request from the embedded assets. A missing path finishes the request with a
// not-found error rather than an empty page.
void serve(WebKitURISchemeRequest* request, gpointer) {
    auto bytes = assets.get(webkit_uri_scheme_request_get_path(request));
    if (!bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The path is read again as a `std::string` so its suffix can pick the content type.
    // "/index.html" and any other suffix get text/html.
    std::string path = webkit_uri_scheme_request_get_path(request);
    const char* type = path.ends_with(".js")    ? "text/javascript"
                       : path.ends_with(".css") ? "text/css"
                                                : "text/html";
    // `g_bytes_new` copies the asset into the `GBytes`. The stream takes its own reference, so the
    // two unrefs below drop only this function's references, and WebKit keeps reading the body
    // after `serve` returns.
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), type);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Reads each message as the program does, then drops it.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    // The string is converted and freed at once, so each post costs the bare window the same read
    // as in the program, without keeping anything.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_string(value)) {
        g_free(jsc_value_to_string(value));
    }
}

// Builds a content manager the way the program does: the handler is connected, the channel is
// registered under `kMessageChannel`, and `add_post_script` installs the page's post function.
WebKitUserContentManager* channel() {
    using namespace pl::shell::detail;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(&on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
    add_post_script(content);
    return content;
}

// Applied after the program's own settings in `main`, so a candidate overrides them. "no-gdk-gl"
// is absent here because it works through the environment before GTK starts.
void apply_candidates(const Options& o, WebKitWebContext* context, WebKitSettings* settings) {
    if (o.tries.contains("document-cache")) {
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    }
    if (o.tries.contains("no-page-cache")) {
        webkit_settings_set_enable_page_cache(settings, FALSE);
    }
    if (o.tries.contains("no-webgl")) {
        webkit_settings_set_enable_webgl(settings, FALSE);
    }
    if (o.tries.contains("no-media")) {
        webkit_settings_set_enable_media(settings, FALSE);
        webkit_settings_set_enable_mediasource(settings, FALSE);
        webkit_settings_set_enable_media_capabilities(settings, FALSE);
        webkit_settings_set_enable_encrypted_media(settings, FALSE);
        webkit_settings_set_enable_media_stream(settings, FALSE);
        webkit_settings_set_enable_webaudio(settings, FALSE);
        webkit_settings_set_enable_webrtc(settings, FALSE);
    }
    if (o.tries.contains("no-storage")) {
        webkit_settings_set_enable_html5_local_storage(settings, FALSE);
        webkit_settings_set_enable_html5_database(settings, FALSE);
    }
    if (o.tries.contains("no-quirks")) {
        webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    }
    if (o.tries.contains("no-smooth-scrolling")) {
        webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    }
}

} // namespace

// Exit status 2 means bad arguments. Otherwise the process returns 0 once the window is destroyed
// and the main loop ends.
int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        return 2;
    }
    // Read by WebKit and GDK as they start, so set before either does.
    if (options.ours) {
        pl::shell::detail::apply_engine_environment();
    }
    if (options.tries.contains("no-gdk-gl")) {
        g_setenv("GDK_GL", "disable", TRUE);
    }
    gtk_init(&argc, &argv);
    // With `--ours`, the program's page context is used. Otherwise WebKitGTK's default context is
    // used, and the `app` scheme is registered on whichever of the two is chosen.
    WebKitWebContext* context =
        options.ours ? pl::shell::detail::page_context() : webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "app", &serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pelloran Remote Support");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 360);
    // Without `--channel`, the view gets an empty content manager, so no page can post messages.
    WebKitUserContentManager* content =
        options.channel ? channel() : webkit_user_content_manager_new();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view took its own reference to the content manager at construction, so dropping this one
    // leaves the manager alive as long as the view.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    if (options.ours) {
        pl::shell::detail::apply_view_settings(settings, true);
    }
    // Candidates come last so they win over both the defaults and `apply_view_settings`.
    apply_candidates(options, context, settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Closing the window quits the main loop. That is the only way this benchmark subject ends on
    // its own, and the window benchmark relies on it when it sends its close request.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://main/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
