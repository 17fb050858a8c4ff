#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/expected.hpp"

namespace pl::api {

// Body of the start request, internally tagged by "mode".
struct StartRequest {
    struct Walkin {
        std::optional<std::string> os_username;
        std::optional<std::string> hostname;
        bool operator==(const Walkin&) const = default;
    };
    struct TrayLaunched {
        std::string install_id;
        std::optional<std::string> os_username;
        std::optional<std::string> hostname;
        bool operator==(const TrayLaunched&) const = default;
    };
    std::variant<Walkin, TrayLaunched> form;
    bool operator==(const StartRequest&) const = default;
};

struct StartResponse {
    std::string session_id;
    std::string code;
    std::string heartbeat_token;
    std::optional<std::string> mesh_agent_bootstrap;
    std::string expires_at;
    bool operator==(const StartResponse&) const = default;
};

// Body of both the heartbeat and the end request.
struct HeartbeatRequest {
    std::string session_id;
    std::string token;
    bool operator==(const HeartbeatRequest&) const = default;
};

struct HeartbeatResponse {
    std::string status;
    bool cancelled = false;
    bool operator==(const HeartbeatResponse&) const = default;
};

// The JSON reader's message, ending " at line L column C" where it has a position.
struct DecodeError {
    std::string message;
    bool operator==(const DecodeError&) const = default;
};

// Compact JSON, keys in protocol order.
std::string to_json(const StartRequest& request);
std::string to_json(const HeartbeatRequest& request);

// Strict decoding: object or array form, duplicate known keys refused, unknown keys skipped
// (but still checked), exact types, nothing but whitespace after the value.
Expected<StartResponse, DecodeError> decode_start_response(std::string_view text);
Expected<HeartbeatResponse, DecodeError> decode_heartbeat_response(std::string_view text);

} // namespace pl::api
