/*
 * Checks compile_glob and the patterns it builds against labels. Plain characters match exactly, ?
 * takes one character, and * takes any run, '/' included. Brackets hold a class or range, with !
 * negating it, and ** is accepted only as a whole path component. Malformed patterns give a
 * GlobError with its kind and message, and near-misses with many wildcards must still return. A
 * compiled pattern keeps its source text and exposes its tokens.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shell/glob_pattern.hpp"

namespace pl::shell {
namespace {

TEST(GlobPattern, MatchesLabels) {
    const struct {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    } cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", " main", false},
        {"", "", true},
        {"", "a", false},
        {"ma?n", "main", true},
        {"ma?n", "man", false},
        {"ma?n", "maiin", false},
        {"*", "", true},
        {"*", "a/b", true},
        {"m*", "m", true},
        {"m*", "main", true},
        {"*n", "main", true},
        {"*n", "mainx", false},
        {"m*i*n", "mxxiyyn", true},
        {"m*i*n", "mxxyyn", false},
        {"[mn]ain", "nain", true},
        {"[mn]ain", "rain", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "bx", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[!]]", "]", false},
        {"[a-]", "-", true},
        {"[*?]", "*", true},
        {"[*?]", "a", false},
        {"**", "", true},
        {"**", "a/b/c", true},
        {"**/main", "main", true},
        {"**/main", "w/x/main", true},
        {"**/main", "wmain", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"a/**", "a/x/y", true},
        {"a/**", "b/x", false},
    };
    for (const auto& c : cases) {
        auto pattern = compile_glob(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs '" << c.label << "'";
        // source() returns the pattern text exactly as it was given.
        EXPECT_EQ(pattern->source(), c.pattern);
    }
}

// "[]" counts as unclosed, because a ] right after the opening bracket is taken as a member.
TEST(GlobPattern, RefusesMalformedPatterns) {
    using Kind = GlobError::Kind;
    const struct {
        std::string_view pattern;
        Kind kind;
    } cases[] = {
        {"ma[in", Kind::UnclosedClass},
        {"[", Kind::UnclosedClass},
        {"[!", Kind::UnclosedClass},
        {"[]", Kind::UnclosedClass},
        {"[z-a]", Kind::ReversedRange},
        {"a**", Kind::PartialRecursiveWildcard},
        {"**a", Kind::PartialRecursiveWildcard},
        {"***", Kind::PartialRecursiveWildcard},
    };
    for (const auto& c : cases) {
        auto pattern = compile_glob(c.pattern);
        ASSERT_FALSE(pattern) << c.pattern;
        EXPECT_EQ(pattern.error().kind, c.kind) << c.pattern;
    }
    // The error text names the problem and quotes the pattern.
    EXPECT_EQ(compile_glob("ma[in").error().text(),
              "invalid glob pattern: unclosed character class in 'ma[in'");
}

// Each wildcard could take any of the text's positions: tried blindly, these would not end.
TEST(GlobPattern, ManyWildcardsOnANearMissStillGiveTheAnswer) {
    std::string stars;
    std::string components;
    for (int i = 0; i < 30; ++i) {
        stars += "*a";
        components += "**/";
    }
    const std::string as(80, 'a');
    std::string folders;
    for (int i = 0; i < 60; ++i) {
        folders += "a/";
    }
    const struct {
        std::string pattern;
        std::string label;
        bool matches;
    } cases[] = {
        {stars + "*b", as, false},
        {stars + "*b", as + "b", true},
        {stars, as, true},
        {components + "b", folders + "c", false},
        {components + "b", folders + "b", true},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*?*[!a]", as, false},
    };
    // The 80 a's contain no b, so stars + "*b" has no match, while appending b makes it match.
    for (const auto& c : cases) {
        auto pattern = compile_glob(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs '" << c.label << "'";
    }
}

TEST(GlobPattern, CompilesPlainTextToLiterals) {
    auto pattern = compile_glob("main");
    ASSERT_TRUE(pattern);
    // "main" compiles to one literal token per character, four in all, each holding its byte as
    // unsigned char.
    ASSERT_EQ(pattern->tokens().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pattern->tokens()[i].kind, GlobPattern::Token::Kind::Literal);
        EXPECT_EQ(pattern->tokens()[i].literal, static_cast<unsigned char>("main"[i]));
    }
}

} // namespace
} // namespace pl::shell
