#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.hpp"

namespace pl::json {

// Reads the server's flat records as strictly as the server's own reader (serde_json) does,
// with the same messages and positions, so both sides' logs can be compared line for line.

enum class FieldType { string, nullable_string, boolean };

enum class Presence {
    required,     // "missing field" from an object, "invalid length" from an array
    optional_key, // may be missing from an object; an array still needs its position
    defaulted,    // may be missing from an object and from the end of an array
};

struct FieldRule {
    std::string_view key;
    FieldType type;
    Presence presence;
};

struct RecordRule {
    std::string_view name; // as in "expected struct <name>"
    std::span<const FieldRule> fields;
};

// A string, a boolean (false when left out), or nothing for an absent nullable string.
using FieldValue = std::variant<std::monostate, std::string, bool>;

// Decodes `text` as exactly one record, in object or array form, surrounded by nothing but
// whitespace. Values come back in the order of `rule.fields`. The error is the full message,
// ending " at line L column C".
Expected<std::vector<FieldValue>, std::string> decode_record(std::string_view text,
                                                             const RecordRule& rule);

} // namespace pl::json
