#pragma once

#include <string>
#include <variant>

namespace pl::api {

// The failure of one support-server request.
struct ApiError {
    struct Network {
        std::string detail; // the HTTP client's own description
        bool operator==(const Network&) const = default;
    };
    struct Status {
        long code = 0;
        std::string body;
        bool operator==(const Status&) const = default;
    };
    struct Unauthorized {
        bool operator==(const Unauthorized&) const = default;
    };
    struct Decode {
        std::string message; // the JSON reader's message
        bool operator==(const Decode&) const = default;
    };

    std::variant<Network, Status, Unauthorized, Decode> kind;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(kind);
    }
    std::string text() const;
    bool operator==(const ApiError&) const = default;
};

} // namespace pl::api
