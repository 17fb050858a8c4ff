/*
 * Tests append_string and ObjectWriter: only quotes, backslashes and control characters are
 * escaped. Members are written compactly in the order they are called, optional members with no
 * value are left out, and nullable members with no value are written as null.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"

namespace pl::json {
namespace {

std::string quoted(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

TEST(JsonWriterString, EscapesOnlyQuotesBackslashesAndControls) {
    const struct {
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"é…😀", "\"é…😀\""},
        {"\xc2\x85", "\"\xc2\x85\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.text), c.json) << c.json;
    }
}

TEST(JsonWriterObject, WritesMembersCompactlyInCallOrder) {
    ObjectWriter page;
    page.string("dot", "amber")
        .string("status_text", "Connecting…")
        .nullable_string("code", std::nullopt)
        .boolean("cancel_visible", true);
    EXPECT_EQ(std::move(page).finish(),
              R"({"dot":"amber","status_text":"Connecting…","code":null,"cancel_visible":true})");
}

TEST(JsonWriterObject, OptionalMembersAreLeftOutNullableOnesWrittenAsNull) {
    const std::optional<std::string> absent;
    const std::optional<std::string> present = "v\"1";
    ObjectWriter object;
    object.optional_string("first", absent)
        .optional_string("a", present)
        .nullable_string("b", absent)
        .nullable_string("c", present)
        .optional_string("last", absent)
        .boolean("d", false);
    // Absent optional members disappear even as the first or last member, and no stray comma is
    // left behind.
    EXPECT_EQ(std::move(object).finish(), R"({"a":"v\"1","b":null,"c":"v\"1","d":false})");
}

TEST(JsonWriterObject, EscapesKeysAndWritesEmptyObject) {
    ObjectWriter escaped;
    escaped.string("k\"\n", "");
    EXPECT_EQ(std::move(escaped).finish(), R"({"k\"\n":""})");

    ObjectWriter empty;
    empty.optional_string("gone", std::nullopt);
    // An object whose only member was left out finishes as `{}`.
    EXPECT_EQ(std::move(empty).finish(), "{}");
}

} // namespace
} // namespace pl::json
