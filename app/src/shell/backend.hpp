#pragma once

// What a platform's web view gives the shell. One implementation per platform; the shell's
// command dispatch, events and hooks sit above it and are the same everywhere.
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace pl::shell::detail {

struct PageMessage {
    std::string window_label;
    PageOrigin origin = PageOrigin::Remote;
    std::string body; // JSON text the bridge posted
};

// Called by the backend on its window thread.
class BackendSink {
public:
    virtual ~BackendSink() = default;
    virtual void on_page_message(const PageMessage& message) = 0;
    virtual void on_window_event(const Window& window, WindowEvent& event) = 0;
    // Another page has replaced the window's page (a load, a reload): whatever the old
    // page had registered went with it.
    virtual void on_page_replaced(const Window& window) = 0;
    // The system asks the program to end: POSIX SIGTERM, SIGINT or SIGHUP (`signal` names
    // it), a logoff or shutdown on Windows (0). Called before the backend closes every window
    // as a close request would, without that request being preventable.
    virtual void on_end_requested(int signal) = 0;
    // The connection to the window system is gone, so no window call can be made any more.
    // Called after each window's close request has been reported; ends the process.
    [[noreturn]] virtual void on_display_lost(const std::string& display) = 0;
    // The process that ran the window's page has ended (a crash, the engine's memory limit, a
    // kill): the page and whatever it had registered are gone, and the window takes no input
    // until a page is loaded again.
    virtual void on_page_process_ended(const Window& window) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // On the window thread, before the loop runs.
    virtual Expected<Ok, ShellError> open_window(const WindowConfig& config,
                                                 const WindowIcon& icon) = 0;
    // On the window thread: loads the page the window was opened with, afresh.
    virtual void load_start_page(const std::string& window_label) = 0;
    // Any thread; runs `script` in the window's page on the window thread.
    virtual void run_script(std::string window_label, std::string script) = 0;
    // Returns once the last window has been destroyed.
    virtual void run_loop() = 0;
};

Expected<std::unique_ptr<Backend>, ShellError> make_backend(BackendSink& sink,
                                                            const PageAssetProvider& assets);

// The engine's process-wide settings that it reads as it starts, and the system's requests to
// end, held until the loop runs (see prepare_web_view).
void prepare_backend();

} // namespace pl::shell::detail
