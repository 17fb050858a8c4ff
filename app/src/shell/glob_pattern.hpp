#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace pl::shell {

struct GlobError {
    enum class Kind {
        UnclosedClass,
        ReversedRange,
        PartialRecursiveWildcard,
    };
    Kind kind;
    std::string pattern;

    std::string text() const;
    bool operator==(const GlobError&) const = default;
};

// A compiled glob in the common syntax: "?" one character, "*" any run of characters,
// "**" any run of path components (only as a whole component), "[a-z]" and "[!a-z]"
// classes; everything else stands for itself. Characters are bytes: labels are ASCII.
class GlobPattern {
public:
    struct Range {
        unsigned char first;
        unsigned char last;
    };
    struct Token {
        enum class Kind {
            Literal,
            AnyChar,
            AnyRun,
            AnyComponents, // nothing, or any text that ends in "/"
            CharClass,
        };
        Kind kind = Kind::Literal;
        unsigned char literal = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };

    const std::string& source() const { return source_; }
    const std::vector<Token>& tokens() const { return tokens_; }
    bool matches(std::string_view text) const;

private:
    friend Expected<GlobPattern, GlobError> compile_glob(std::string_view pattern);
    std::string source_;
    std::vector<Token> tokens_;
};

Expected<GlobPattern, GlobError> compile_glob(std::string_view pattern);

} // namespace pl::shell
