#pragma once

namespace pl::shell::detail {

// GDK ends the process with a bare exit(1) when the X connection breaks. Once the display is
// open, this puts `lost` in its place: it is called with the display's name on the thread that
// noticed, and must not return. On another window system it does nothing.
using ConnectionLost = void (*)(const char* display);
void watch_x11_connection(ConnectionLost lost);

} // namespace pl::shell::detail
