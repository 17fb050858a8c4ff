#pragma once

#include <string>
#include <variant>

namespace pl {

struct Walkin {
    bool operator==(const Walkin&) const = default;
};

struct Permanent {
    std::string install_id; // never empty
    bool operator==(const Permanent&) const = default;
};

// How the program was started: a walk-in session (the default) or a permanent installation.
using SessionMode = std::variant<Walkin, Permanent>;

} // namespace pl
