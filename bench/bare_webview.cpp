// The comparison for the window benchmark: a bare WebKitGTK window with default settings
// showing the same page files, without the shell.
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"

namespace {

pl::shell::EmbeddedPageAssets assets(pl::shell::PAGE_ASSETS);

void serve(WebKitURISchemeRequest* request, gpointer) {
    auto bytes = assets.get(webkit_uri_scheme_request_get_path(request));
    if (!bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    const char* type = path.ends_with(".js")    ? "text/javascript"
                       : path.ends_with(".css") ? "text/css"
                                                : "text/html";
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), type);
    g_object_unref(stream);
    g_bytes_unref(body);
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "app", &serve, nullptr,
                                           nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pelloran Remote Support");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 360);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://main/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
