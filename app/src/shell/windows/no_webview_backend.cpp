// The Windows web view's SDK is not available to this cross build, so the shell cannot be
// built here: start-up reports that and ends with its start-up failure status. The shell
// above this interface (commands, events, hooks) is compiled and tested as on Linux.
//
// A real backend keeps its own page scheme and, before any page script runs, defines
// `window.__PL_POST__` (non-writable, non-configurable) to hand the page's JSON text to
// `window.chrome.webview.postMessage`, as the WebKit backend does with its `ipc` handler.
//
// It also routes the system's request to end into the close path: WM_QUERYENDSESSION and
// WM_ENDSESSION (a logoff or shutdown) call BackendSink::on_end_requested(0) and then close
// every window as a close request would. Windows may end the process as soon as
// WM_ENDSESSION returns, so that message returns only after the exit's work is done.
//
// And it routes the web view's `ProcessFailed` event to `BackendSink::on_page_process_ended`
// when the page's render process has exited, as the WebKit backend routes
// `web-process-terminated`; `load_start_page` then navigates to the window's page again. A
// browser process that exits takes the whole web view with it, which must be made anew.
#include "shell/backend.hpp"

namespace pl::shell::detail {

void prepare_backend() {}

Expected<std::unique_ptr<Backend>, ShellError> make_backend(BackendSink&,
                                                            const PageAssetProvider&) {
    return fail(
        ShellError{ShellError::Kind::WindowFailed, "no web view is built into this program"});
}

} // namespace pl::shell::detail
