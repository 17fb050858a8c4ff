/*
 * Compiles glob text into tokens and matches labels against them. compile_glob scans the pattern
 * left to right, turning "**", "*", "?", "[...]" and plain bytes into tokens, and rejects a
 * malformed class or a "**" that is not a whole component. matches starts match_once at token 0
 * and text position 0 with a fresh memo. match_from consumes single-character tokens in a loop and
 * hands each wildcard back to match_once for every position it could end at. match_once records
 * each failed (token, position) pair so no pair is explored twice.
 */
#include "shell/glob_pattern.hpp"

#include <algorithm>
#include <cstddef>

namespace pl::shell {
namespace {

using Token = GlobPattern::Token;

// Ranges are inclusive, and negation flips the result, so "[!a-c]" accepts 'd' but not 'b'.
bool class_contains(const Token& token, unsigned char c) {
    bool inside =
        std::any_of(token.ranges.begin(), token.ranges.end(),
                    [c](const GlobPattern::Range& r) { return r.first <= c && c <= r.last; });
    return inside != token.negated;
}

// The (token, text position) pairs from which no match exists, once tried.
using FailedStates = std::vector<bool>;

bool match_from(const std::vector<Token>& tokens, std::size_t ti, std::string_view text,
                std::size_t si, FailedStates& failed);

// Backtracking over the wildcards, remembering where a match already failed: without that, a
// pattern with many stars takes exponential time on a text that almost matches it.
bool match_once(const std::vector<Token>& tokens, std::size_t ti, std::string_view text,
                std::size_t si, FailedStates& failed) {
    // Row-major index over tokens 0..size and positions 0..text.size(), which fits the memo's
    // (tokens+1)×(text+1) cells. For text "ab" (3 columns), ti 2 and si 1 give cell 7.
    const std::size_t state = ti * (text.size() + 1) + si;
    if (failed[state]) {
        return false;
    }
    const bool matched = match_from(tokens, ti, text, si, failed);
    // Only failures are worth keeping: every caller returns true at once on a success, so a
    // successful state is never asked about again.
    failed[state] = !matched;
    return matched;
}

bool match_from(const std::vector<Token>& tokens, std::size_t ti, std::string_view text,
                std::size_t si, FailedStates& failed) {
    while (ti < tokens.size()) {
        const Token& token = tokens[ti];
        switch (token.kind) {
        case Token::Kind::AnyRun:
            // Tries the longest run first, with end counting down from text.size() to si. The
            // post-decrement includes si itself, so "*" can match nothing.
            for (std::size_t end = text.size() + 1; end-- > si;) {
                if (match_once(tokens, ti + 1, text, end, failed)) {
                    return true;
                }
            }
            return false;
        case Token::Kind::AnyComponents:
            // The empty run is tried first, then each position just after a '/' at or past si.
            // With tokens a,/,**,b, "a/b" matches at once, and "a/x/y/b" matches after the '/' at
            // index 5.
            if (match_once(tokens, ti + 1, text, si, failed)) {
                return true;
            }
            for (std::size_t k = si; k < text.size(); ++k) {
                if (text[k] == '/' && match_once(tokens, ti + 1, text, k + 1, failed)) {
                    return true;
                }
            }
            return false;
        case Token::Kind::Literal:
        case Token::Kind::AnyChar:
        case Token::Kind::CharClass:
            break;
        }
        // A single-character token needs one byte left, so running out of text fails it.
        if (si >= text.size()) {
            return false;
        }
        auto c = static_cast<unsigned char>(text[si]);
        bool one_matches = token.kind == Token::Kind::AnyChar ||
                           (token.kind == Token::Kind::Literal && token.literal == c) ||
                           (token.kind == Token::Kind::CharClass && class_contains(token, c));
        if (!one_matches) {
            return false;
        }
        ++ti;
        ++si;
    }
    // Once every token is used, the match holds only if the text is used up too.
    return si == text.size();
}

GlobError error(GlobError::Kind kind, std::string_view pattern) {
    return GlobError{kind, std::string(pattern)};
}

// Parses the class that opens at `open`; returns the position after its "]".
Expected<std::size_t, GlobError> parse_class(std::string_view p, std::size_t open, Token& token) {
    token.kind = Token::Kind::CharClass;
    std::size_t i = open + 1;
    // A "!" right after "[" negates the class; the character after it is then the first member.
    if (i < p.size() && p[i] == '!') {
        token.negated = true;
        ++i;
    }
    bool first = true; // a "]" right after the opening is a member, not the end
    while (i < p.size()) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c == ']' && !first) {
            return i + 1;
        }
        first = false;
        // A "-" makes a range only when a member follows it. In "[a-]" the byte after "-" is "]",
        // so 'a' and '-' become single members.
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            auto last = static_cast<unsigned char>(p[i + 2]);
            // "[z-a]" is rejected rather than kept as a range that matches nothing.
            if (last < c) {
                return fail(error(GlobError::Kind::ReversedRange, p));
            }
            token.ranges.push_back({c, last});
            i += 3;
        } else {
            token.ranges.push_back({c, c});
            ++i;
        }
    }
    // The pattern ended before a closing "]", as in "[abc".
    return fail(error(GlobError::Kind::UnclosedClass, p));
}

} // namespace

std::string GlobError::text() const {
    switch (kind) {
    case Kind::UnclosedClass:
        return "invalid glob pattern: unclosed character class in '" + pattern + "'";
    case Kind::ReversedRange:
        return "invalid glob pattern: reversed character range in '" + pattern + "'";
    case Kind::PartialRecursiveWildcard:
        return "invalid glob pattern: '**' must be a whole component in '" + pattern + "'";
    }
    return "invalid glob pattern: '" + pattern + "'";
}

bool GlobPattern::matches(std::string_view text) const {
    // One cell per (token, position) pair, including the positions just past the last token and
    // the last byte.
    FailedStates failed((tokens_.size() + 1) * (text.size() + 1));
    return match_once(tokens_, 0, text, 0, failed);
}

Expected<GlobPattern, GlobError> compile_glob(std::string_view p) {
    GlobPattern pattern;
    pattern.source_ = std::string(p);
    std::size_t i = 0;
    while (i < p.size()) {
        Token token;
        char c = p[i];
        if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
            bool starts_component = i == 0 || p[i - 1] == '/';
            std::size_t end = i + 2;
            bool ends_component = end == p.size() || p[end] == '/';
            if (!starts_component || !ends_component) {
                return fail(error(GlobError::Kind::PartialRecursiveWildcard, p));
            }
            // A trailing "**" takes whatever is left; elsewhere it takes its "/" with it.
            token.kind = end == p.size() ? Token::Kind::AnyRun : Token::Kind::AnyComponents;
            i = end == p.size() ? end : end + 1;
        } else if (c == '*') {
            token.kind = Token::Kind::AnyRun;
            ++i;
        } else if (c == '?') {
            token.kind = Token::Kind::AnyChar;
            ++i;
        } else if (c == '[') {
            auto next = parse_class(p, i, token);
            if (!next) {
                return fail(std::move(next).error());
            }
            i = *next;
        } else {
            // A new Token is Literal by default, so only the byte needs to be set.
            token.literal = static_cast<unsigned char>(c);
            ++i;
        }
        pattern.tokens_.push_back(std::move(token));
    }
    return pattern;
}

} // namespace pl::shell
