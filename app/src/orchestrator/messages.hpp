#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pl {

// From the window to the session; both values end the session alike.
enum class UiCommand : std::uint8_t {
    Cancel = 0,
    WindowClosed = 1,
};

enum class Dot : std::uint8_t {
    Amber = 0,
    Green = 1,
    Red = 2,
    Grey = 3,
};

// What the window shows.
struct StateUpdate {
    Dot dot = Dot::Amber;
    std::string status_text;
    std::optional<std::string> code;
    bool cancel_visible = true;
    bool operator==(const StateUpdate&) const = default;
};

} // namespace pl
