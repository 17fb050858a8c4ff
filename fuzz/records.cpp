// The support server's answers as the client reads them: the body's bytes made UTF-8 with
// U+FFFD, then decoded strictly as a start or a heartbeat record.
#include "api/records.hpp"

#include <string>

#include "common/json_writer.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

using pl::fuzz::require;

// Every refusal carries the reader's position: "... at line L column C".
bool ends_with_position(std::string_view message) {
    // Both searches take the last occurrence, so text inside the message that happens to contain "
    // at line " or " column " does not matter; only the final pair counts, and " column " must
    // come after " at line ".
    const auto at = message.rfind(" at line ");
    const auto column = message.rfind(" column ");
    if (at == std::string_view::npos || column == std::string_view::npos || column < at) {
        return false;
    }
    const auto line_digits = message.substr(at + 9, column - at - 9);
    const auto column_digits = message.substr(column + 8);
    // An empty run fails, so " at line  column 5" or a message ending in " column " is not
    // accepted as a position.
    const auto all_digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return all_digits(line_digits) && all_digits(column_digits);
}

// Uses the same JSON writer as the object form, so the array form escapes each string the same
// way, quotes included.
std::string quoted(std::string_view text) {
    std::string out;
    pl::json::append_string(out, text);
    return out;
}

// A refusal only has to name a position; an accepted record must hold valid UTF-8 and must come
// back equal when written again as an object and as an array.
void check_start(std::string_view text) {
    const auto decoded = pl::api::decode_start_response(text);
    if (!decoded) {
        require(ends_with_position(decoded.error().message), "start refusal has a position");
        return;
    }
    const auto& r = *decoded;
    // The input was already made valid by lossy replacement, so every decoded field is expected to
    // stay valid UTF-8 as well.
    for (const auto* field : {&r.session_id, &r.code, &r.heartbeat_token, &r.expires_at}) {
        require(pl::utf8::is_valid(*field), "start fields are valid UTF-8");
    }
    require(!r.mesh_agent_bootstrap || pl::utf8::is_valid(*r.mesh_agent_bootstrap),
            "mesh bootstrap is valid UTF-8");

    // Written again, in both forms, it reads back the same.
    pl::json::ObjectWriter object;
    object.string("sessionId", r.session_id)
        .string("code", r.code)
        .string("heartbeatToken", r.heartbeat_token)
        .nullable_string("meshAgentBootstrap", r.mesh_agent_bootstrap)
        .string("expiresAt", r.expires_at);
    const auto again = pl::api::decode_start_response(std::move(object).finish());
    require(again && *again == r, "start record round trip, object form");
    // The array form is positional: the same five values in the object's order, with an absent
    // bootstrap written as JSON null.
    const std::string array = "[" + quoted(r.session_id) + "," + quoted(r.code) + "," +
                              quoted(r.heartbeat_token) + "," +
                              (r.mesh_agent_bootstrap ? quoted(*r.mesh_agent_bootstrap) : "null") +
                              "," + quoted(r.expires_at) + "]";
    const auto from_array = pl::api::decode_start_response(array);
    require(from_array && *from_array == r, "start record round trip, array form");
}

// Same pattern as check_start, for the two heartbeat fields.
void check_heartbeat(std::string_view text) {
    const auto decoded = pl::api::decode_heartbeat_response(text);
    if (!decoded) {
        require(ends_with_position(decoded.error().message), "heartbeat refusal has a position");
        return;
    }
    require(pl::utf8::is_valid(decoded->status), "status is valid UTF-8");
    pl::json::ObjectWriter object;
    object.string("status", decoded->status).boolean("cancelled", decoded->cancelled);
    const auto again = pl::api::decode_heartbeat_response(std::move(object).finish());
    require(again && *again == *decoded, "heartbeat record round trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lossy conversion comes first, so both decoders only ever see valid UTF-8; each is then tried
    // on the same text.
    const std::string text = pl::utf8::lossy(pl::fuzz::text_of(data, size));
    check_start(text);
    check_heartbeat(text);
    return 0;
}
