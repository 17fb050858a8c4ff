// Kept apart from the backend: Xlib's headers define macros (None, Status, Bool) that would
// reach everything else there.
#include "shell/webkit/x11_connection.hpp"

#include <cstdlib>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace pl::shell::detail {
namespace {

ConnectionLost lost_handler = nullptr;

int on_io_error(Display* display) {
    if (lost_handler != nullptr) {
        lost_handler(DisplayString(display));
    }
    // Xlib exits if this returns; the handler never does.
    std::_Exit(1);
}

} // namespace

void watch_x11_connection(ConnectionLost lost) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        return;
    }
    lost_handler = lost;
    XSetIOErrorHandler(&on_io_error);
}

} // namespace pl::shell::detail
