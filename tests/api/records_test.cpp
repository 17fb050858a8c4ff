/*
 * Checks the request encoders and the two response decoders. to_json output is compared byte for
 * byte, so key order and escaping are pinned, and decoding is tried in both object and array form.
 * RecordRefusals checks that a refused response carries the JSON reader's text unchanged as its
 * message, position included.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "api/records.hpp"

namespace pl::api {
namespace {

// mode comes first, then the names in a fixed order; a nullopt name is left out together with its
// key, so Walkin{} yields only the mode. Quotes, backslashes and newlines are escaped, while ö is
// written as raw UTF-8.
TEST(StartRequestJson, PutsModeFirstAndLeavesOutAbsentNames) {
    using Walkin = StartRequest::Walkin;
    using Tray = StartRequest::TrayLaunched;
    const struct {
        StartRequest request;
        std::string_view json;
    } cases[] = {
        {{Walkin{"user1", "pc-01"}},
         R"({"mode":"walkin","osUsername":"user1","hostname":"pc-01"})"},
        {{Walkin{}}, R"({"mode":"walkin"})"},
        {{Walkin{std::nullopt, "pc-01"}}, R"({"mode":"walkin","hostname":"pc-01"})"},
        {{Tray{"i-9", "user1", "pc-01"}},
         R"({"mode":"tray_launched","installId":"i-9","osUsername":"user1","hostname":"pc-01"})"},
        {{Tray{"i-9", "user1", std::nullopt}},
         R"({"mode":"tray_launched","installId":"i-9","osUsername":"user1"})"},
        {{Walkin{"DOMAIN\\jö \"x\"", "pc\n"}},
         R"({"mode":"walkin","osUsername":"DOMAIN\\jö \"x\"","hostname":"pc\n"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.request), c.json);
    }
}

TEST(HeartbeatRequestJson, HasSessionIdThenToken) {
    // The quote inside the token must come out escaped as \".
    EXPECT_EQ(to_json(HeartbeatRequest{"s-1", "t\"2"}), R"({"sessionId":"s-1","token":"t\"2"})");
}

// Key order does not matter, a null meshAgentBootstrap equals an absent one, and an unknown key
// with a nested value is skipped; the array form takes the fields in the order sessionId, code,
// heartbeatToken, meshAgentBootstrap, expiresAt, with null allowed in the fourth slot.
TEST(StartResponseDecoding, AcceptsObjectAndArrayForms) {
    const StartResponse with_mesh{"s", "c", "t", "m", "e"};
    const StartResponse without_mesh{"s", "c", "t", std::nullopt, "e"};
    const struct {
        std::string_view text;
        StartResponse expected;
    } cases[] = {
        {R"({"sessionId":"s","code":"c","heartbeatToken":"t","meshAgentBootstrap":"m","expiresAt":"e"})",
         with_mesh},
        {R"({"expiresAt":"e","meshAgentBootstrap":"m","heartbeatToken":"t","code":"c","sessionId":"s"})",
         with_mesh},
        {R"({"sessionId":"s","code":"c","heartbeatToken":"t","meshAgentBootstrap":null,"expiresAt":"e"})",
         without_mesh},
        {R"({"sessionId":"s","code":"c","heartbeatToken":"t","expiresAt":"e","future":[{"x":1}]})",
         without_mesh},
        {R"(["s","c","t","m","e"])", with_mesh},
        {"[\"s\",\"c\",\"t\",null,\"e\"]\n", without_mesh},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_start_response(c.text);
        // The streamed message is built only when the assertion fails, so error() is never taken
        // from a decoded value.
        ASSERT_TRUE(decoded) << c.text << " -> " << decoded.error().message;
        EXPECT_EQ(*decoded, c.expected) << c.text;
    }
}

// cancelled falls back to false when absent in either form, so ["active"] decodes, and an unknown
// key placed before status is skipped.
TEST(HeartbeatResponseDecoding, DefaultsCancelledToFalse) {
    const struct {
        std::string_view text;
        HeartbeatResponse expected;
    } cases[] = {
        {R"({"status":"active"})", {"active", false}},
        {"{\"status\":\"active\"}\n", {"active", false}},
        {R"({"cancelled":true,"status":"ended"})", {"ended", true}},
        {R"({"status":"active","cancelled":false,"extra":{"a":[1,2,{"b":null}]}})",
         {"active", false}},
        {R"({"extra":{"a":[1,2,{"b":null}]},"status":"active"})", {"active", false}},
        {R"(["active"])", {"active", false}},
        {R"(["ended",true])", {"ended", true}},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_heartbeat_response(c.text);
        ASSERT_TRUE(decoded) << c.text << " -> " << decoded.error().message;
        EXPECT_EQ(*decoded, c.expected) << c.text;
    }
}

struct Refusal {
    bool heartbeat; // which record is decoded
    std::string_view text;
    std::string_view message;
};

void PrintTo(const Refusal& r, std::ostream* out) {
    *out << r.text;
}

class RecordRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(RecordRefusals, CarryTheReaderMessage) {
    const auto& r = GetParam();
    // error() is taken without a check, so each listed case must be one that the decoder refuses.
    const auto message = r.heartbeat ? decode_heartbeat_response(r.text).error().message
                                     : decode_start_response(r.text).error().message;
    EXPECT_EQ(message, r.message);
}

// The first missing required field in array order is reported, at the closing brace: expiresAt in
// the first case, and sessionId rather than heartbeatToken in the second. A duplicate is reported
// as soon as it is met, before any missing field. In array form meshAgentBootstrap cannot be left
// out because expiresAt follows it, and a null in the expiresAt slot is refused as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    StartResponse, RecordRefusals,
    testing::Values(
        Refusal{false, R"({"sessionId":"s","code":"c","heartbeatToken":"t"})",
                "missing field `expiresAt` at line 1 column 49"},
        Refusal{false, R"({"expiresAt":"e","code":"c"})",
                "missing field `sessionId` at line 1 column 28"},
        Refusal{false,
                R"({"sessionId":"s","code":"a","code":"b","heartbeatToken":"t","expiresAt":"x"})",
                "duplicate field `code` at line 1 column 34"},
        Refusal{false, R"({"meshAgentBootstrap":null,"meshAgentBootstrap":null,"sessionId":"s"})",
                "duplicate field `meshAgentBootstrap` at line 1 column 47"},
        Refusal{false, R"({"SessionId":"s","code":"c","heartbeatToken":"t","expiresAt":"e"})",
                "missing field `sessionId` at line 1 column 65"},
        Refusal{
            false, R"(["s","c","t",null])",
            "invalid length 4, expected struct StartResponse with 5 elements at line 1 column 18"},
        Refusal{
            false, R"(["s","c","t"])",
            "invalid length 3, expected struct StartResponse with 5 elements at line 1 column 13"},
        Refusal{false, R"(["s","c","t",null,"e","f"])", "trailing characters at line 1 column 23"},
        Refusal{false, R"("x")",
                R"(invalid type: string "x", expected struct StartResponse at line 1 column 3)"},
        Refusal{false, "", "EOF while parsing a value at line 1 column 0"},
        Refusal{false, R"({"sessionId":1})",
                "invalid type: integer `1`, expected a string at line 1 column 14"},
        Refusal{false, R"({"meshAgentBootstrap":false})",
                "invalid type: boolean `false`, expected a string at line 1 column 27"},
        Refusal{false, R"(["s","c","t",null,null])",
                "invalid type: null, expected a string at line 1 column 22"}));

// A mistyped cancelled is refused, null included; status is required in both forms, so [] fails,
// and a third array element counts as trailing characters at its own column, 16.
INSTANTIATE_TEST_SUITE_P(
    HeartbeatResponse, RecordRefusals,
    testing::Values(
        Refusal{true, R"({"status":"active","cancelled":"true"})",
                R"(invalid type: string "true", expected a boolean at line 1 column 37)"},
        Refusal{true, R"({"status":"active","cancelled":null})",
                "invalid type: null, expected a boolean at line 1 column 35"},
        Refusal{true, R"({"cancelled":true})", "missing field `status` at line 1 column 18"},
        Refusal{true, R"({"status":"active"} {})", "trailing characters at line 1 column 21"},
        Refusal{true, "", "EOF while parsing a value at line 1 column 0"},
        Refusal{true, "  ", "EOF while parsing a value at line 1 column 2"},
        Refusal{true, "[]",
                "invalid length 0, expected struct HeartbeatResponse with 2 elements at line 1 "
                "column 2"},
        Refusal{true, R"(["active",true,1])", "trailing characters at line 1 column 16"},
        Refusal{true, "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        Refusal{true, R"({"status":"a","status":"a"})",
                "duplicate field `status` at line 1 column 22"},
        Refusal{true, "true",
                "invalid type: boolean `true`, expected struct HeartbeatResponse at line 1 "
                "column 4"}));

} // namespace
} // namespace pl::api
