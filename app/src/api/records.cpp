/*
 * Encodes the start and heartbeat request bodies with ObjectWriter and decodes their responses
 * through decode_record, driven by a rule table per record. decode_record hands back values in
 * table order, so each decoder reads them by index. The tables and the struct initialisers must
 * therefore agree position by position.
 */
#include "api/records.hpp"

#include <array>

#include "api/json_reader.hpp"
#include "common/json_writer.hpp"

namespace pl::api {
namespace {

using json::FieldRule;
using json::FieldType;
using json::FieldValue;
using json::Presence;

// Entries sit in the index order read in decode_start_response, f[0] through f[4]. Reordering them
// means changing that function too. meshAgentBootstrap may be missing or null.
constexpr std::array kStartResponseFields{
    FieldRule{"sessionId", FieldType::string, Presence::required},
    FieldRule{"code", FieldType::string, Presence::required},
    FieldRule{"heartbeatToken", FieldType::string, Presence::required},
    FieldRule{"meshAgentBootstrap", FieldType::nullable_string, Presence::optional_key},
    FieldRule{"expiresAt", FieldType::string, Presence::required},
};

constexpr std::array kHeartbeatResponseFields{
    FieldRule{"status", FieldType::string, Presence::required},
    FieldRule{"cancelled", FieldType::boolean, Presence::defaulted},
};

// Only for fields whose rule type is string; std::get throws bad_variant_access if the value holds
// anything else.
std::string text_of(FieldValue& value) {
    return std::get<std::string>(std::move(value));
}

// A monostate, meaning a null or absent nullable string, becomes nullopt rather than an error.
std::optional<std::string> optional_text_of(FieldValue& value) {
    if (auto* text = std::get_if<std::string>(&value)) {
        return std::move(*text);
    }
    return std::nullopt;
}

} // namespace

std::string to_json(const StartRequest& request) {
    json::ObjectWriter object;
    // Both forms write "mode" first, so the tag leads the object. Only the tray-launched form
    // carries installId, and it is always written.
    if (const auto* walkin = std::get_if<StartRequest::Walkin>(&request.form)) {
        object.string("mode", "walkin")
            .optional_string("osUsername", walkin->os_username)
            .optional_string("hostname", walkin->hostname);
    } else {
        const auto& tray = std::get<StartRequest::TrayLaunched>(request.form);
        object.string("mode", "tray_launched")
            .string("installId", tray.install_id)
            .optional_string("osUsername", tray.os_username)
            .optional_string("hostname", tray.hostname);
    }
    return std::move(object).finish();
}

std::string to_json(const HeartbeatRequest& request) {
    json::ObjectWriter object;
    object.string("sessionId", request.session_id).string("token", request.token);
    return std::move(object).finish();
}

Expected<StartResponse, DecodeError> decode_start_response(std::string_view text) {
    auto fields = json::decode_record(text, {"StartResponse", kStartResponseFields});
    if (!fields) {
        return fail(DecodeError{std::move(fields).error()});
    }
    auto& f = *fields;
    // The braced initialiser follows StartResponse's member order, which matches
    // kStartResponseFields.
    return StartResponse{text_of(f[0]), text_of(f[1]), text_of(f[2]), optional_text_of(f[3]),
                         text_of(f[4])};
}

Expected<HeartbeatResponse, DecodeError> decode_heartbeat_response(std::string_view text) {
    auto fields = json::decode_record(text, {"HeartbeatResponse", kHeartbeatResponseFields});
    if (!fields) {
        return fail(DecodeError{std::move(fields).error()});
    }
    auto& f = *fields;
    // f[1] always holds a bool, since a defaulted boolean left out comes back as false.
    return HeartbeatResponse{text_of(f[0]), std::get<bool>(f[1])};
}

} // namespace pl::api
