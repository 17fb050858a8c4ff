// The shell's backend on WebKitGTK 4.1: GTK windows, each with one web view.
#include <csignal>
#include <cstring>
#include <libsoup/soup.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/backend.hpp"
#include "shell/mime_type.hpp"
#include "shell/webkit/view_settings.hpp"
#include "shell/webkit/x11_connection.hpp"

namespace pl::shell::detail {
namespace {

// The page files are served under this scheme; a page from anywhere else counts as remote.
constexpr char kPageScheme[] = "app";
constexpr char kPageBase[] = "app://main/";

// What a desktop logout, `timeout` and Ctrl+C in a terminal send: a request to end, which
// closes the windows as their close button would.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool is_own_page(const char* uri) {
    return uri != nullptr && std::strncmp(uri, kPageBase, std::strlen(kPageBase)) == 0;
}

class WebKitBackend;

struct WindowRecord {
    WebKitBackend* backend = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string start_uri;
};

struct PendingScript {
    WebKitBackend* backend;
    std::string label;
    std::string script;
};

class WebKitBackend final : public Backend {
public:
    WebKitBackend(BackendSink& sink, const PageAssetProvider& assets)
        : sink_(sink), assets_(assets) {
        // The scheme can be registered once per process; it serves the latest backend.
        static bool registered = false;
        current_ = this;
        if (!registered) {
            registered = true;
            // Nothing is registered with the security manager: marking the scheme local
            // would make the page's own module imports cross-origin.
            webkit_web_context_register_uri_scheme(page_context(), kPageScheme,
                                                   &WebKitBackend::serve, nullptr, nullptr);
        }
    }
    ~WebKitBackend() override {
        if (current_ == this) {
            current_ = nullptr;
        }
    }

    Expected<Ok, ShellError> open_window(const WindowConfig& config,
                                         const WindowIcon& icon) override {
        if (windows_.contains(config.label)) {
            return fail(ShellError{ShellError::Kind::WindowFailed, config.label});
        }
        auto record = std::make_unique<WindowRecord>();
        record->backend = this;
        record->label = config.label;
        record->start_uri = std::string(kPageBase) + config.url;
        record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(record->window);
        gtk_window_set_title(window, config.title.c_str());
        set_icon(window, icon);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-received::ipc",
                         G_CALLBACK(&WebKitBackend::on_script_message), record.get());
        webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
        add_post_script(content);
        record->view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(),
                                         "user-content-manager", content, nullptr));
        g_object_unref(content);
        apply_view_settings(webkit_web_view_get_settings(record->view),
                            !config.javascript_disabled);
        g_signal_connect(record->view, "decide-policy", G_CALLBACK(&WebKitBackend::on_policy),
                         nullptr);
        g_signal_connect(record->view, "context-menu", G_CALLBACK(&WebKitBackend::on_context_menu),
                         nullptr);
        g_signal_connect(record->view, "load-changed", G_CALLBACK(&WebKitBackend::on_load_changed),
                         record.get());
        g_signal_connect(record->view, "web-process-terminated",
                         G_CALLBACK(&WebKitBackend::on_web_process_terminated), record.get());

        place(window, GTK_WIDGET(record->view), config);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&WebKitBackend::on_delete),
                         record.get());
        g_signal_connect(window, "destroy", G_CALLBACK(&WebKitBackend::on_destroy), record.get());
        g_signal_connect(window, "focus-in-event", G_CALLBACK(&WebKitBackend::on_focus_in),
                         record.get());
        g_signal_connect(window, "focus-out-event", G_CALLBACK(&WebKitBackend::on_focus_out),
                         record.get());

        webkit_web_view_load_uri(record->view, record->start_uri.c_str());
        if (config.visible) {
            gtk_widget_show_all(record->window);
            if (config.focus) {
                gtk_window_present(window);
            }
        }
        windows_.emplace(config.label, std::move(record));
        return Ok{};
    }

    void load_start_page(const std::string& window_label) override {
        auto it = windows_.find(window_label);
        if (it != windows_.end()) {
            // Starts a new web process for the page.
            webkit_web_view_load_uri(it->second->view, it->second->start_uri.c_str());
        }
    }

    void run_script(std::string window_label, std::string script) override {
        auto* pending = new PendingScript{this, std::move(window_label), std::move(script)};
        // Runs at once on the window thread, otherwise queued to it in order.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &WebKitBackend::deliver, pending,
                                   [](gpointer data) { delete static_cast<PendingScript*>(data); });
    }

    void run_loop() override {
        if (pending_end_signal_ != 0) {
            // Sent before the loop ran: acted on as soon as it does.
            g_idle_add(&WebKitBackend::act_on_pending_end, nullptr);
        }
        gtk_main();
    }

    // GLib's own signal handling: the handler it installs only wakes the loop, which then
    // calls this on the window thread. Until the loop runs, the request waits.
    static gboolean on_end_signal(gpointer data) {
        int signal = GPOINTER_TO_INT(data);
        if (current_ == nullptr || gtk_main_level() == 0) {
            if (pending_end_signal_ == 0) {
                pending_end_signal_ = signal;
            }
        } else {
            current_->end(signal);
        }
        return G_SOURCE_CONTINUE; // a later signal is taken the same way, never by default
    }

private:
    static gboolean act_on_pending_end(gpointer) {
        if (current_ != nullptr) {
            current_->end(std::exchange(pending_end_signal_, 0));
        }
        return G_SOURCE_REMOVE;
    }

    std::vector<std::string> window_labels() const {
        std::vector<std::string> labels;
        for (const auto& entry : windows_) {
            labels.push_back(entry.first);
        }
        return labels;
    }

    void report_close_request(const std::string& label) {
        WindowEvent event(WindowEvent::Kind::CloseRequested);
        sink_.on_window_event(Window{label}, event);
    }

    // Every window closes as its close button would, only without the choice to stay open.
    void end(int signal) {
        sink_.on_end_requested(signal);
        for (const std::string& label : window_labels()) {
            auto it = windows_.find(label);
            if (it == windows_.end()) {
                continue;
            }
            report_close_request(label);
            gtk_widget_destroy(it->second->window); // the last one ends the loop
        }
    }

public:
    // No window call can be made any more: the close requests are reported, the rest is the
    // exit's.
    static void on_connection_lost(const char* display) {
        if (current_ == nullptr) {
            return;
        }
        for (const std::string& label : current_->window_labels()) {
            current_->report_close_request(label);
        }
        current_->sink_.on_display_lost(display != nullptr ? display : "");
    }

private:
    static void set_icon(GtkWindow* window, const WindowIcon& icon) {
        if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0) {
            return;
        }
        // The pixels are the program's own static data, so they outlive the pixbuf.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }

    // The inner size is the view's; with min = max the size request pins it.
    static void place(GtkWindow* window, GtkWidget* view, const WindowConfig& config) {
        int width = static_cast<int>(config.width);
        int height = static_cast<int>(config.height);
        if (config.resizable) {
            gtk_window_set_default_size(window, width, height);
            gtk_widget_set_size_request(view, static_cast<int>(config.min_width.value_or(-1)),
                                        static_cast<int>(config.min_height.value_or(-1)));
        } else {
            gtk_widget_set_size_request(view, width, height);
            gtk_window_set_resizable(window, FALSE);
        }
        if (config.center) {
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        }
        gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
        gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
    }

    static gboolean deliver(gpointer data) {
        auto* pending = static_cast<PendingScript*>(data);
        auto it = pending->backend->windows_.find(pending->label);
        if (it != pending->backend->windows_.end()) {
            webkit_web_view_evaluate_javascript(it->second->view, pending->script.c_str(), -1,
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
    }

    static void serve(WebKitURISchemeRequest* request, gpointer) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<std::vector<std::uint8_t>> bytes;
        if (current_ != nullptr) {
            bytes = current_->assets_.get(path != nullptr ? path : "");
        }
        if (!bytes) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s",
                                        path != nullptr ? path : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        gsize size = bytes->size();
        GBytes* body = g_bytes_new(bytes->data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        g_bytes_unref(body);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        std::string type(mime_type_for(path));
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        // Also as a header, so the page's own requests see it; no other header is sent.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes `headers`
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Only our own pages may load, in the window and in any frame.
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // The page is the program's whole interface: no browser menu (Back, Reload, ...).
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    // Emitted for the main frame only. Once a load has committed, the earlier page is gone.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) {
            return;
        }
        auto* record = static_cast<WindowRecord*>(data);
        record->backend->sink_.on_page_replaced(Window{record->label});
    }

    // Every reason alike (crashed, over the memory limit, ended through the API): the view
    // keeps its last frame and takes no input until a page is loaded.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer data) {
        auto* record = static_cast<WindowRecord*>(data);
        record->backend->sink_.on_page_process_ended(Window{record->label});
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
        auto* record = static_cast<WindowRecord*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            return;
        }
        char* text = jsc_value_to_string(value);
        PageMessage message{record->label,
                            is_own_page(webkit_web_view_get_uri(record->view)) ? PageOrigin::Local
                                                                               : PageOrigin::Remote,
                            text};
        g_free(text);
        record->backend->sink_.on_page_message(message);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* record = static_cast<WindowRecord*>(data);
        WindowEvent event(WindowEvent::Kind::CloseRequested);
        record->backend->sink_.on_window_event(Window{record->label}, event);
        return event.close_prevented() ? TRUE : FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        return report(data, WindowEvent::Kind::Focused);
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        return report(data, WindowEvent::Kind::Unfocused);
    }

    static gboolean report(gpointer data, WindowEvent::Kind kind) {
        auto* record = static_cast<WindowRecord*>(data);
        WindowEvent event(kind);
        record->backend->sink_.on_window_event(Window{record->label}, event);
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* record = static_cast<WindowRecord*>(data);
        WebKitBackend* self = record->backend;
        std::string label = record->label;
        WindowEvent event(WindowEvent::Kind::Destroyed);
        self->sink_.on_window_event(Window{label}, event);
        // The view goes after the window's own handlers: nothing it reports may reach `record`.
        g_signal_handlers_disconnect_by_data(record->view, record);
        self->windows_.erase(label); // frees `record`
        if (self->windows_.empty()) {
            gtk_main_quit();
        }
    }

    static inline WebKitBackend* current_ = nullptr;
    static inline int pending_end_signal_ = 0;
    BackendSink& sink_;
    const PageAssetProvider& assets_;
    std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
};

} // namespace

void prepare_backend() {
    apply_engine_environment();
    for (int signal : kEndSignals) {
        g_unix_signal_add(signal, &WebKitBackend::on_end_signal, GINT_TO_POINTER(signal));
    }
}

Expected<std::unique_ptr<Backend>, ShellError> make_backend(BackendSink& sink,
                                                            const PageAssetProvider& assets) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(ShellError{ShellError::Kind::NoDisplay,
                               display != nullptr ? display : "DISPLAY is not set"});
    }
    auto backend = std::make_unique<WebKitBackend>(sink, assets);
    watch_x11_connection(&WebKitBackend::on_connection_lost);
    return std::unique_ptr<Backend>(std::move(backend));
}

} // namespace pl::shell::detail
