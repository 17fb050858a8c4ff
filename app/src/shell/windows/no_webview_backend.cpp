// The Windows web view's SDK is not available to this cross build, so the shell cannot be
// built here: start-up reports that and ends with its start-up failure status. The shell
// above this interface (commands, events, hooks) is compiled and tested as on Linux.
//
// A real backend keeps its own page scheme and, before any page script runs, defines
// `window.__PL_POST__` (non-writable, non-configurable) to hand the page's JSON text to
// `window.chrome.webview.postMessage`, as the WebKit backend does with its `ipc` handler.
#include "shell/backend.hpp"

namespace pl::shell::detail {

void prepare_backend() {}

Expected<std::unique_ptr<Backend>, ShellError> make_backend(BackendSink&,
                                                            const PageAssetProvider&) {
    return fail(
        ShellError{ShellError::Kind::WindowFailed, "no web view is built into this program"});
}

} // namespace pl::shell::detail
