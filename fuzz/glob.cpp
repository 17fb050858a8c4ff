// Window-label globs: the input's first NUL byte parts the pattern from the label. A match is
// checked against a table-driven matcher over the compiled tokens.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "shell/glob_pattern.hpp"

namespace {

using pl::fuzz::require;
using pl::shell::GlobPattern;
using Token = GlobPattern::Token;

// Window labels and their patterns are a few characters long; longer inputs only slow the
// search down (the matcher's work grows with pattern length times label length squared).
constexpr std::size_t kMaxInput = 256;

bool one_matches(const Token& token, unsigned char c) {
    switch (token.kind) {
    case Token::Kind::AnyChar:
        return true;
    case Token::Kind::Literal:
        return token.literal == c;
    case Token::Kind::CharClass: {
        bool inside = false;
        for (const auto& range : token.ranges) {
            inside = inside || (range.first <= c && c <= range.last);
        }
        return inside != token.negated;
    }
    case Token::Kind::AnyRun:
    case Token::Kind::AnyComponents:
        break;
    }
    return false;
}

// can[t][s]: tokens from t on match the text from s on; filled from the end.
bool reference_match(const std::vector<Token>& tokens, std::string_view text) {
    const std::size_t n = text.size();
    std::vector<std::vector<char>> can(tokens.size() + 1, std::vector<char>(n + 1, 0));
    can[tokens.size()][n] = 1;
    for (std::size_t t = tokens.size(); t-- > 0;) {
        const Token& token = tokens[t];
        bool after_a_slash = false; // some "/" at s or later has a match right after it
        for (std::size_t s = n + 1; s-- > 0;) {
            bool ok = false;
            if (token.kind == Token::Kind::AnyRun) {
                ok = can[t + 1][s] || (s < n && can[t][s + 1]);
            } else if (token.kind == Token::Kind::AnyComponents) {
                // nothing, or a run of text up to and with a "/"
                after_a_slash = after_a_slash || (s < n && text[s] == '/' && can[t + 1][s + 1]);
                ok = can[t + 1][s] || after_a_slash;
            } else {
                ok = s < n && one_matches(token, static_cast<unsigned char>(text[s])) &&
                     can[t + 1][s + 1];
            }
            can[t][s] = ok ? 1 : 0;
        }
    }
    return can[0][0] != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    const auto input = pl::fuzz::text_of(data, size);
    const auto separator = input.find('\0');
    const auto pattern_text = input.substr(0, separator);
    const auto label =
        separator == std::string_view::npos ? std::string_view{} : input.substr(separator + 1);

    const auto pattern = pl::shell::compile_glob(pattern_text);
    if (!pattern) {
        require(pattern.error().pattern == pattern_text, "an error names its pattern");
        require(!pattern.error().text().empty(), "an error has a text");
        return 0;
    }
    require(pattern->source() == pattern_text, "the pattern keeps its source");
    const bool matches = pattern->matches(label);
    require(matches == reference_match(pattern->tokens(), label), "matches as the table says");
    if (pattern_text.find_first_of("*?[") == std::string_view::npos) {
        require(matches == (label == pattern_text), "a plain pattern matches only itself");
    }
    require(pattern->matches(pattern_text) ||
                pattern_text.find_first_of("?[") != std::string_view::npos ||
                pattern_text.find("**") != std::string_view::npos,
            "a pattern of literals and single stars matches its own text");
    return 0;
}
