#pragma once

// The web-view settings and the page channel of the program's window. The window benchmark's
// bare view applies the same ones, so what it compares is the shell and the session, not a
// setting.
#include <webkit2/webkit2.h>

namespace pl::shell::detail {

// Read by WebKit as it starts, so set before any other thread exists. With software
// rendering the page's frames come over shared memory anyway; without this the UI process
// still sets up a GL renderer for them, which costs start-up time and memory.
inline void apply_engine_environment() {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
}

// The one web context of the process. Ephemeral: the page needs no cache, cookies or storage,
// so nothing is written to the customer's disk, and it takes less memory than the default.
inline WebKitWebContext* page_context() {
    static WebKitWebContext* context = webkit_web_context_new_ephemeral();
    return context;
}

inline void apply_view_settings(WebKitSettings* settings, bool javascript) {
    // A small static card: software rendering starts faster and needs less memory.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_javascript(settings, javascript ? TRUE : FALSE);
}

constexpr char kMessageChannel[] = "ipc";

// Gives the page its post function before any page script runs. The handler is bound here,
// so nothing the page later does to `window.webkit` or its prototypes reaches the channel.
constexpr char kPostScript[] = R"((() => {
  const ipc = window.webkit.messageHandlers.ipc;
  const post = ipc.postMessage.bind(ipc);
  Object.defineProperty(window, "__PL_POST__", {
    value: Object.freeze((text) => post(text)),
    writable: false,
    configurable: false,
  });
})();)";

inline void add_post_script(WebKitUserContentManager* content) {
    WebKitUserScript* script =
        webkit_user_script_new(kPostScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

} // namespace pl::shell::detail
