/*
 * Checks decode_record against a three-field probe rule, comparing both the decoded values and the
 * exact error text. error_of reduces a decode to its message or a success marker, and decoded
 * asserts success and hands back the values. The ReaderErrors suites group inputs by what goes
 * wrong and compare the full message, so wording, line and column are all pinned. The plain tests
 * cover the skipping of unknown values, escape decoding and the presence rules in object and array
 * form.
 */
#include <array>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "api/json_reader.hpp"

namespace pl::json {
namespace {

// One field of each kind and presence: the reader is tested on its own, without the records.
constexpr std::array kProbeFields{
    FieldRule{"name", FieldType::string, Presence::required},
    FieldRule{"note", FieldType::nullable_string, Presence::optional_key},
    FieldRule{"flag", FieldType::boolean, Presence::defaulted},
};
// The name given here shows up in messages such as "expected struct Probe" and "expected struct
// Probe with 3 elements", so renaming it changes the expected text of many cases.
constexpr RecordRule kProbe{"Probe", kProbeFields};

// Yields the marker "<decoded>" on success, so a case that wrongly decodes fails as a readable
// string mismatch, and error() is only taken from a failed result.
std::string error_of(std::string_view text) {
    const auto decoded = decode_record(text, kProbe);
    return decoded ? "<decoded>" : decoded.error();
}

// A failure is recorded without stopping the test, with the input and message attached; the empty
// vector then trips each caller's ASSERT_EQ on size 3, which ends the test there.
std::vector<FieldValue> decoded(std::string_view text) {
    auto values = decode_record(text, kProbe);
    EXPECT_TRUE(values) << text << " -> " << (values ? "" : values.error());
    return values ? *values : std::vector<FieldValue>{};
}

struct Case {
    std::string_view text;
    std::string_view message;
};

// Googletest finds this printer by argument-dependent lookup in this namespace; printing only the
// input keeps failure output to the text that was refused.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.text;
}

class ReaderErrors : public testing::TestWithParam<Case> {};

TEST_P(ReaderErrors, ReportMessageAndPosition) {
    // The whole string is compared, so the right message at a wrong column still fails.
    EXPECT_EQ(error_of(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    TopLevel, ReaderErrors,
    testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{" \n\t", "EOF while parsing a value at line 2 column 1"},
        Case{R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        Case{R"({"name":"a"}})", "trailing characters at line 1 column 13"},
        Case{"@", "expected value at line 1 column 1"},
        Case{"nul", "EOF while parsing a value at line 1 column 3"},
        Case{"nulx", "expected ident at line 1 column 4"},
        Case{"null", "invalid type: null, expected struct Probe at line 1 column 4"},
        Case{R"("x")", R"(invalid type: string "x", expected struct Probe at line 1 column 3)"},
        Case{"5 ", "invalid type: integer `5`, expected struct Probe at line 1 column 1"}));

// Syntax errors point at the offending character: in {"name":"a",} the closing brace is column 13,
// and in {"name":"a",,} the second comma is. Running out of input reports the column of the last
// character read, 7 for {"name".
INSTANTIATE_TEST_SUITE_P(
    ObjectSyntax, ReaderErrors,
    testing::Values(Case{"{", "EOF while parsing an object at line 1 column 1"},
                    Case{R"({"name":"a",})", "trailing comma at line 1 column 13"},
                    Case{R"({"name":"a",,})", "key must be a string at line 1 column 13"},
                    Case{R"({1:2})", "key must be a string at line 1 column 2"},
                    Case{R"({"name" "a"})", "expected `:` at line 1 column 9"},
                    Case{R"({"name":"a" "b"})", "expected `,` or `}` at line 1 column 13"},
                    Case{R"({"name")", "EOF while parsing an object at line 1 column 7"},
                    Case{R"({"name":)", "EOF while parsing a value at line 1 column 8"},
                    Case{R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
                    Case{R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"}));

// The array form is positional with three slots: after the third element, a comma followed by a
// value is trailing characters at that value, column 17 for the t of true, while a comma followed
// by ] is a trailing comma. Too few elements are reported at the closing bracket, yet ["a",null]
// decodes below, so only the trailing defaulted slot may be left off.
INSTANTIATE_TEST_SUITE_P(
    ArraySyntax, ReaderErrors,
    testing::Values(
        Case{"[", "EOF while parsing a list at line 1 column 1"},
        Case{R"(["a",])", "trailing comma at line 1 column 6"},
        Case{R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        Case{R"(["a")", "EOF while parsing a list at line 1 column 4"},
        Case{R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        Case{R"(["a",null,false,true])", "trailing characters at line 1 column 17"},
        Case{R"(["a",null,false,])", "trailing comma at line 1 column 17"},
        Case{R"(["a",null,false)", "EOF while parsing a list at line 1 column 15"},
        Case{R"(["a",null,false})", "trailing characters at line 1 column 16"},
        Case{"[]", "invalid length 0, expected struct Probe with 3 elements at line 1 column 2"},
        Case{R"(["a"])",
             "invalid length 1, expected struct Probe with 3 elements at line 1 column 5"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ReaderErrors,
    testing::Values(
        Case{R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        Case{
            "{\"name\":\"a\x01\"}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        Case{R"({"name":"\q"})", "invalid escape at line 1 column 11"},
        Case{R"({"name":"\u12x4"})", "invalid escape at line 1 column 15"},
        Case{R"({"name":"\u12"})", "invalid escape at line 1 column 15"},
        Case{R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
        Case{R"({"name":"\u123)", "EOF while parsing a string at line 1 column 14"},
        Case{R"({"name":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        Case{R"({"name":"\uD800\u0041"})",
             "lone leading surrogate in hex escape at line 1 column 21"},
        Case{R"({"name":"\uD800"})", "unexpected end of hex escape at line 1 column 16"},
        Case{R"({"name":"\uD800\n"})", "unexpected end of hex escape at line 1 column 17"},
        Case{R"({"name":"\uD800)", "EOF while parsing a string at line 1 column 15"}));

// Number errors fall on the first character that breaks the shape, such as the 1 after a leading
// zero at column 10, while range errors come after the last digit is read: 1e309 fails at column
// 13, its 9. A literal fails where a letter differs, so tru} fails at the brace, column 23.
INSTANTIATE_TEST_SUITE_P(
    NumbersAndLiterals, ReaderErrors,
    testing::Values(Case{R"({"name":01})", "invalid number at line 1 column 10"},
                    Case{R"({"name":-})", "invalid number at line 1 column 10"},
                    Case{R"({"name":-)", "EOF while parsing a value at line 1 column 9"},
                    Case{R"({"name":1.})", "invalid number at line 1 column 11"},
                    Case{R"({"name":1.)", "EOF while parsing a value at line 1 column 10"},
                    Case{R"({"name":1e})", "invalid number at line 1 column 11"},
                    Case{R"({"name":1e)", "EOF while parsing a value at line 1 column 10"},
                    Case{R"({"name":1e309})", "number out of range at line 1 column 13"},
                    Case{R"({"name":-2e308})", "number out of range at line 1 column 14"},
                    Case{R"({"name":"a","flag":tru})", "expected ident at line 1 column 23"},
                    Case{R"({"name":"a","flag":fals)",
                         "EOF while parsing a value at line 1 column 23"}));

// A wrong scalar is consumed before the position is taken; an array or object is not.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, ReaderErrors,
    testing::Values(
        Case{R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        Case{R"({"name":true})",
             "invalid type: boolean `true`, expected a string at line 1 column 12"},
        Case{R"({"name":false})",
             "invalid type: boolean `false`, expected a string at line 1 column 13"},
        Case{R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        Case{R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
        Case{R"({"name":18446744073709551615})",
             "invalid type: integer `18446744073709551615`, expected a string at line 1 column 28"},
        Case{R"({"name":-9223372036854775808})",
             "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 28"},
        Case{R"({"name":18446744073709551616})",
             "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 "
             "column 28"},
        Case{R"({"name":1.5})",
             "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        Case{R"({"name":1e2})",
             "invalid type: floating point `100.0`, expected a string at line 1 column 11"},
        Case{R"({"name":-0})",
             "invalid type: floating point `-0.0`, expected a string at line 1 column 10"},
        Case{R"({"name":25E-3})",
             "invalid type: floating point `0.025`, expected a string at line 1 column 13"},
        Case{R"({"name":1e-400})",
             "invalid type: floating point `0.0`, expected a string at line 1 column 14"},
        Case{R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        Case{R"({"name":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
        Case{R"({"name":"a","note":5})",
             "invalid type: integer `5`, expected a string at line 1 column 20"},
        Case{R"({"name":"a","flag":null})",
             "invalid type: null, expected a boolean at line 1 column 23"},
        Case{R"({"name":"a","flag":"true"})",
             R"(invalid type: string "true", expected a boolean at line 1 column 25)"},
        Case{R"({"name":"a","flag":0})",
             "invalid type: integer `0`, expected a boolean at line 1 column 20"}));

// Rust's Debug quoting: named escapes, \u{..} for other controls, other text as it is.
TEST(ReaderWrongTypes, QuoteTheStringAsRustDebugDoes) {
    // Columns count bytes, not characters: the closing quote is at 52 because é takes two bytes
    // and … takes three; counted by characters it would be 49.
    const std::string text = "{\"flag\":\"q\\\"b\\\\s\\n\\r\\t\\u0000\\u001f\\u007f\\u0085é…\"}";
    EXPECT_EQ(error_of(text),
              "invalid type: string \"q\\\"b\\\\s\\n\\r\\t\\0\\u{1f}\\u{7f}\\u{85}é…\", "
              "expected a boolean at line 1 column 52");
}

INSTANTIATE_TEST_SUITE_P(
    RecordRules, ReaderErrors,
    testing::Values(
        Case{R"({"note":"x"})", "missing field `name` at line 1 column 12"},
        Case{R"({"Name":"a"})", "missing field `name` at line 1 column 12"},
        // Reported at the repeated key, whitespace after it skipped, its value never read.
        Case{R"({"name":"a","name" :"b"})", "duplicate field `name` at line 1 column 19"},
        Case{R"({"name":"a","name":@})", "duplicate field `name` at line 1 column 18"},
        Case{R"({"note":null,"note":null,"name":"a"})",
             "duplicate field `note` at line 1 column 19"},
        Case{R"({"n\u0061me":"a","name":"b"})", "duplicate field `name` at line 1 column 23"}));

INSTANTIATE_TEST_SUITE_P(
    LinesAndColumns, ReaderErrors,
    testing::Values(Case{"{\n  \"name\": 5\n}",
                         "invalid type: integer `5`, expected a string at line 2 column 11"},
                    Case{"{\n\"note\":null\n}", "missing field `name` at line 3 column 1"},
                    Case{"{\"name\":\"a\",\r\n\"x\":@}", "expected value at line 2 column 5"},
                    Case{"{\"name\":\"é\"} x", "trailing characters at line 1 column 15"}));

// Unknown keys take any well-formed value, which is checked the way serde_json checks what it
// ignores: numbers by shape only, lone surrogates allowed, control bytes reported before.
INSTANTIATE_TEST_SUITE_P(
    UnknownValues, ReaderErrors,
    testing::Values(Case{R"({"x":[1,],"name":"a"})", "expected value at line 1 column 9"},
                    Case{R"({"x":{"a":1,},"name":"a"})",
                         "key must be a string at line 1 column 13"},
                    Case{R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
                    Case{R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
                    Case{R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
                    Case{R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
                    Case{R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
                    Case{R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
                    Case{R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
                    Case{R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
                    Case{R"({"x":)", "EOF while parsing a value at line 1 column 5"},
                    Case{R"({"x":})", "expected value at line 1 column 6"},
                    Case{"{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while "
                                              "parsing a string at line 1 column 7"},
                    Case{R"({"x":"\q"})", "invalid escape at line 1 column 8"},
                    Case{R"({"x":"\u00g0"})", "invalid escape at line 1 column 12"},
                    Case{R"({"x":1.})", "invalid number at line 1 column 8"},
                    Case{R"({"x":1.)", "invalid number at line 1 column 7"},
                    Case{R"({"x":-})", "invalid number at line 1 column 7"},
                    Case{R"({"x":-)", "invalid number at line 1 column 6"},
                    Case{R"({"x":01})", "invalid number at line 1 column 7"},
                    Case{R"({"x":1e+})", "invalid number at line 1 column 9"},
                    Case{R"({"x":tru})", "expected ident at line 1 column 9"},
                    Case{R"({"x")", "EOF while parsing an object at line 1 column 4"}));

// Nesting depth does not stop the skip, since 1000 nested arrays must pass. Under an unknown key,
// 1e999 and a thirty-digit integer are accepted even though name would refuse the first as out of
// range.
TEST(ReaderUnknownValues, AreSkippedAtAnyDepth) {
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    const std::string_view accepted[] = {
        R"({"x":null,"name":"a"})",
        R"({"x":[],"y":{},"name":"a"})",
        R"({"x":[1,-2.5e+3,0,0.0,1E-2,true,false,null,"s",{"k":[{}]}],"name":"a"})",
        R"({"extra":{"a":[1,2,{"b":null}]},"name":"a"})",
        " { \"x\" : { \"a\" : [ 1 , 2 ] } ,\n\t\"name\" : \"a\" } ",
        R"({"x":"\uDC00\ud800\"\\","name":"a"})",
        R"({"x":1e999,"name":"a"})",
        R"({"x":123456789012345678901234567890,"name":"a"})",
    };
    for (const auto text : accepted) {
        const auto values = decoded(text);
        // Three values come back even when only name is given, because absent fields take their
        // defaults.
        ASSERT_EQ(values.size(), 3U);
        EXPECT_EQ(values[0], FieldValue{"a"}) << text;
    }
    // A failure here prints the reader's message in place of the "<decoded>" marker.
    EXPECT_EQ(error_of(R"({"x":)" + deep + R"(,"name":"a"})"), "<decoded>");
}

TEST(ReaderValues, DecodeEscapesAndKeepRawUtf8) {
    const struct {
        std::string_view text;
        std::string name;
    } cases[] = {
        {R"({"name":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
        {R"({"name":"\u00e9\u20AC\ud83d\ude00"})", "é€😀"},
        {R"({"name":"é…😀"})", "é…😀"},
        {R"({"name":"\u0000"})", std::string(1, '\0')},
        {R"({"name":""})", ""},
    };
    for (const auto& c : cases) {
        const auto values = decoded(c.text);
        ASSERT_EQ(values.size(), 3U);
        EXPECT_EQ(values[0], FieldValue{c.name}) << c.text;
    }
}

// An absent note and a null note both give the empty value {}, and an absent flag gives false, in
// either form; whitespace around array elements and a CRLF around the whole text are skipped.
TEST(ReaderValues, FollowPresenceRulesInBothForms) {
    const struct {
        std::string_view text;
        std::vector<FieldValue> values;
    } cases[] = {
        {R"({"name":"a"})", {"a", {}, false}},
        {R"({"flag":true,"note":"n","name":"a"})", {"a", "n", true}},
        {R"({"name":"a","note":null,"flag":false})", {"a", {}, false}},
        {R"(["a",null])", {"a", {}, false}},
        {R"([ "a" , "n" , true ])", {"a", "n", true}},
        {"\r\n{\"name\":\"a\"}\n", {"a", {}, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.text), c.values) << c.text;
    }
}

} // namespace
} // namespace pl::json
