/*
 * Decodes one JSON record, an object or an array, against a RecordRule into one FieldValue per
 * rule field, reproducing serde_json's messages and "at line N column M" positions. Reader walks
 * the text with a byte index and keeps only the first fault. decode prefills defaults, record
 * reads the members or elements, and the closing byte is looked for even after a fault. Members
 * the rule does not name are skipped without recursion, using a stack of expected closers.
 * Unexpected values are named in messages the way Rust prints them, through format_float and
 * debug_quoted.
 */
#include "api/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/utf8.hpp"

namespace pl::json {
namespace {

// Each text is used verbatim as the start of the message decode returns, so the wording has to
// stay as serde_json words it.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

// line is 1-based; column is the 1-based byte column of the byte a fault is about, and 0 when
// nothing of that line has been consumed.
struct Position {
    std::size_t line;
    std::size_t column;
};

// at stays empty for record-level faults until record fills it from the cursor after the closing
// byte has been looked for.
struct Fault {
    std::string message;
    std::optional<Position> at;
};

// End of input counts as not a digit, so loops over digits stop there.
bool is_digit(std::optional<char> c) {
    return c && *c >= '0' && *c <= '9';
}

// Rust's Display for floats: shortest round-trip digits, never an exponent, ".0" if integral.
std::string format_float(double value) {
    // Shortest scientific form, e.g. 1234.5 gives "1.2345e+03", and 0.001 gives "1e-03".
    std::array<char, 32> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::scientific)
                         .ptr;
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const bool negative = text.starts_with('-');
    text.remove_prefix(negative ? 1 : 0);
    const auto e = text.find('e');
    std::string digits(text.substr(0, e));
    std::erase(digits, '.');
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so a '+' after the 'e' is stepped over.
    const auto exponent_text = text.substr(text[e + 1] == '+' ? e + 2 : e + 1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // For "1.2345e+03", digits is "12345" and whole is 4, so the point goes after four digits:
    // "1234.5". For "1e-03", whole is -2, giving "0.001". For "1e+21", 21 zeros and ".0" follow
    // the "1".
    const int whole = exponent + 1; // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    if (whole <= 0) {
        return out + "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
    }
    if (whole >= count) {
        return out + digits + std::string(static_cast<std::size_t>(whole - count), '0') + ".0";
    }
    return out + digits.insert(static_cast<std::size_t>(whole), ".");
}

// A number out of double's range is huge or tiny; where its first significant digit sits,
// counted from the decimal point and moved by the exponent, says which.
bool is_huge(std::string_view number) {
    const auto e = std::min(number.find_first_of("eE"), number.size());
    const auto point = std::min(number.find('.'), e);
    const auto first_significant = number.find_first_of("123456789");
    auto exponent_text = number.substr(std::min(e + 1, number.size()));
    const bool negative_exponent = exponent_text.starts_with('-');
    exponent_text.remove_prefix(negative_exponent || exponent_text.starts_with('+') ? 1 : 0);
    long exponent = 0;
    if (const auto end = exponent_text.data() + exponent_text.size();
        std::from_chars(exponent_text.data(), end, exponent).ec != std::errc{}) {
        // An exponent too long for long is taken as half of long's maximum. That is big enough to
        // decide the sign, yet adding places cannot overflow.
        exponent = std::numeric_limits<long>::max() / 2;
    }
    const auto places = static_cast<long>(point) - static_cast<long>(first_significant);
    return (negative_exponent ? -exponent : exponent) + places > 0;
}

// Rust's Debug form of a string. Rust also escapes some rarer non-printing code points
// (format characters, combining marks); control characters are what matter in a message.
std::string debug_quoted(std::string_view text) {
    constexpr std::string_view named = "\"\\\n\r\t";
    constexpr std::string_view letters = "\"\\nrt";
    std::string out = "\"";
    const auto append_code = [&out](unsigned code) {
        std::array<char, 8> hex{};
        const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), code, 16).ptr;
        out += "\\u{" + std::string(hex.data(), end) + "}";
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // 0 past the end is outside 0x80..0x9F, so a trailing 0xC2 is copied as is.
        const auto following = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
        if (const auto found = named.find(text[i]); found != std::string_view::npos) {
            out += '\\';
            out += letters[found];
        } else if (byte == 0) {
            out += "\\0";
        } else if (byte < 0x20 || byte == 0x7F) {
            append_code(byte);
        } else if (byte == 0xC2 && following >= 0x80 && following <= 0x9F) {
            append_code(following); // a C1 control, U+0080..U+009F
            ++i;
        } else {
            out += text[i];
        }
    }
    return out + "\"";
}

// Each step returns false on failure. Only the first fault is kept: an object's or array's
// closing byte is still looked for after a failure inside it, as serde_json does, because that
// moves the position of a record-level fault (missing or duplicate field, wrong length), which
// has none of its own until then.
class Reader {
public:
    // Holds a view: the text must outlive the Reader.
    explicit Reader(std::string_view text) : text_(text) {}

    // Runs once per Reader, since the cursor and fault are never reset.
    Expected<std::vector<FieldValue>, std::string> decode(const RecordRule& rule) {
        // Fields that never appear keep these values: false for booleans, a default-constructed
        // FieldValue otherwise.
        std::vector<FieldValue> values;
        for (const auto& field : rule.fields) {
            values.push_back(field.type == FieldType::boolean ? FieldValue{false} : FieldValue{});
        }
        // Only after a successful record: any non-whitespace byte left is reported at that byte.
        if (record(rule, values) && skip_whitespace()) {
            peek_error("trailing characters");
        }
        if (fault_) {
            const auto at = fault_->at.value_or(Position{1, 0});
            return fail(fault_->message + " at line " + std::to_string(at.line) + " column " +
                        std::to_string(at.column));
        }
        return values;
    }

private:
    // ---- cursor and faults

    std::optional<char> peek() const {
        return index_ < text_.size() ? std::optional<char>(text_[index_]) : std::nullopt;
    }
    void eat() { ++index_; }
    // At the end the cursor does not move, which keeps index_ at most the text size.
    std::optional<char> next() {
        const auto c = peek();
        index_ += c ? 1 : 0;
        return c;
    }
    // Steps over JSON's four whitespace bytes and returns the next byte without consuming it, or
    // nothing at the end.
    std::optional<char> skip_whitespace() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
            eat();
        }
        return peek();
    }
    void skip_digits() {
        while (is_digit(peek())) {
            eat();
        }
    }

    Position at(std::size_t index) const {
        const auto consumed = text_.substr(0, index);
        // npos + 1 wraps to 0.
        const auto line_start = consumed.rfind('\n') + 1; // 0 when there is none
        const auto lines = std::count(consumed.begin(), consumed.end(), '\n');
        return {1 + static_cast<std::size_t>(lines), index - line_start};
    }
    // Always returns false, so a step can end with `return fault(...)`.
    bool fault(std::string_view message, std::optional<Position> where) {
        if (!fault_) {
            fault_ = Fault{std::string(message), where};
        }
        return false;
    }
    // About a byte already consumed, or the end of the input.
    bool error(std::string_view message) { return fault(message, at(index_)); }
    // About the byte not consumed yet.
    bool peek_error(std::string_view message) {
        // Points one past the cursor, which is the column of the unconsumed byte. At the end of
        // input the clamp yields the last byte's column instead.
        return fault(message, at(std::min(index_ + 1, text_.size())));
    }

    // ---- scalars

    // null, true or false after its first letter
    bool literal(char first) {
        // The first letter is already consumed, and any first other than 'n' or 't' is read as
        // false. "tru e" stops at the space with "expected ident"; "nul" runs out and gives the
        // end-of-value message.
        const std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
        for (const char expected : rest) {
            if (const auto c = next(); c != expected) {
                return error(c ? "expected ident" : kEofValue);
            }
        }
        return true;
    }

    // Reads exactly four hex digits into unit. With fewer than four bytes left, the cursor jumps
    // to the end so the fault is placed there.
    bool hex_escape(unsigned& unit) {
        if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return error(kEofString);
        }
        const auto digits = text_.substr(index_, 4);
        index_ += 4;
        const auto* const last = digits.data() + digits.size();
        const auto [end, ec] = std::from_chars(digits.data(), last, unit, 16);
        // end == last rejects a digit group such as "12g4", where from_chars stops early.
        return (ec == std::errc{} && end == last) || error("invalid escape");
    }

    // A high surrogate must be followed by "\u" and a low one.
    bool unicode_escape(std::string& out) {
        unsigned high = 0;
        unsigned low = 0;
        if (!hex_escape(high)) {
            return false;
        }
        if (high >= 0xDC00 && high <= 0xDFFF) {
            return error(kLoneSurrogate);
        }
        std::u16string units(1, static_cast<char16_t>(high));
        if (high >= 0xD800 && high <= 0xDBFF) {
            for (const char wanted : {'\\', 'u'}) {
                if (const auto c = next(); c != wanted) {
                    return error(c ? "unexpected end of hex escape" : kEofString);
                }
            }
            if (!hex_escape(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return error(kLoneSurrogate);
            }
            units += static_cast<char16_t>(low);
        }
        out += utf8::from_utf16(units);
        return true;
    }

    // Only checking (`out` null), any four hex digits pass, lone surrogates too.
    bool escape(std::string* out) {
        // Index-aligned with meanings: the letter at position i stands for the byte at position i.
        constexpr std::string_view letters = "\"\\/bfnrt";
        constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
        unsigned ignored = 0;
        const auto c = next();
        if (c == 'u') {
            // Checking only validates the digits; decoding appends the UTF-8 result.
            return out ? unicode_escape(*out) : hex_escape(ignored);
        }
        const auto found = c ? letters.find(*c) : std::string_view::npos;
        if (found == std::string_view::npos) {
            return error(c ? "invalid escape" : kEofString);
        }
        if (out) {
            *out += meanings[found];
        }
        return true;
    }

    // After the opening quote. Only checking (`out` null), serde_json reports a control byte
    // before consuming it; decoding, after.
    bool string_body(std::string* out) {
        // Ends just past the closing quote. Other bytes of 0x20 and above are copied unchanged,
        // without any UTF-8 check.
        for (auto c = next(); c != '"'; c = next()) {
            if (!c) {
                return error(kEofString);
            }
            if (static_cast<unsigned char>(*c) < 0x20) {
                // Stepping back makes the reported column the one before the control byte.
                index_ -= out ? 0 : 1;
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (*c == '\\' && !escape(out)) {
                return false;
            }
            if (*c != '\\' && out) {
                *out += *c;
            }
        }
        return true;
    }

    // After an optional '-'. serde_json checks a skipped number by shape only and names an
    // early end of input differently there.
    bool number(bool skipping) {
        // Follows JSON's grammar: no leading zero before more digits, and at least one digit after
        // a point and after an exponent marker.
        const auto early_end = skipping ? kInvalidNumber : kEofValue;
        const auto first = next();
        if (!is_digit(first)) {
            return error(first ? kInvalidNumber : early_end);
        }
        // "012" is rejected at the '1'.
        if (first == '0' && is_digit(peek())) {
            return peek_error(kInvalidNumber);
        }
        skip_digits();
        if (peek() == '.') {
            eat();
            if (!is_digit(peek())) {
                return peek_error(peek() ? kInvalidNumber : early_end);
            }
            skip_digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            eat();
            // A sign after the exponent marker is optional and is consumed without further checks.
            index_ += peek() == '+' || peek() == '-' ? 1 : 0;
            if (const auto digit = next(); !is_digit(digit)) {
                return error(digit ? kInvalidNumber : early_end);
            }
            skip_digits();
        }
        return true;
    }

    // An integer when it fits 64 bits, otherwise a float, as serde_json names numbers.
    bool describe_number(std::string& what) {
        // Keeps the start so the whole text, sign included, can be converted once its shape has
        // been checked.
        const auto start = index_;
        index_ += peek() == '-' ? 1 : 0;
        if (!number(false)) {
            return false;
        }
        const auto text = text_.substr(start, index_ - start);
        const auto* const last = text.data() + text.size();
        const auto as_integer = [&](auto value) {
            if (std::from_chars(text.data(), last, value).ec != std::errc{}) {
                return false;
            }
            what = "integer `" + std::to_string(value) + "`";
            return true;
        };
        const bool integral = text.find_first_of(".eE") == std::string_view::npos;
        // "-0" is named as a float, so it is printed as "-0.0". An integer too large for 64 bits
        // fails as_integer and falls through, e.g. 18446744073709551616 becomes floating point
        // `18446744073709552000.0`.
        if (integral && text != "-0" &&
            (text.starts_with('-') ? as_integer(std::int64_t{}) : as_integer(std::uint64_t{}))) {
            return true;
        }
        double value = 0;
        // from_chars fails on values out of double's range. Tiny ones, such as "1e-400", are shown
        // as a signed zero; huge ones are a fault.
        if (std::from_chars(text.data(), last, value).ec != std::errc{}) {
            if (is_huge(text)) {
                return error("number out of range");
            }
            value = text.starts_with('-') ? -0.0 : 0.0;
        }
        what = "floating point `" + format_float(value) + "`";
        return true;
    }

    // Names the value at the cursor, consuming it when it is a scalar.
    bool describe_unexpected(std::string& what) {
        const auto c = peek();
        if (c == 'n' || c == 't' || c == 'f') {
            what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            eat();
            return literal(*c);
        }
        if (c == '[' || c == '{') {
            what = c == '[' ? "sequence" : "map";
            return true;
        }
        if (c == '"') {
            eat();
            if (!string_body(&what)) {
                return false;
            }
            what = "string " + debug_quoted(what);
            return true;
        }
        return is_digit(c) || c == '-' ? describe_number(what) : peek_error("expected value");
    }

    // The message is built after the value has been consumed, so it points at the value's last
    // byte. If the value itself is malformed, that fault wins. A string field given 5 reads
    // "invalid type: integer `5`, expected a string".
    bool invalid_type(std::string_view expected) {
        std::string what;
        return describe_unexpected(what) &&
               error("invalid type: " + what + ", expected " + std::string(expected));
    }

    // Reads one value of a field the rule names into out, by the field's type. Only a nullable
    // string accepts null, stored as monostate.
    bool field(FieldType type, FieldValue& out) {
        const auto c = skip_whitespace();
        if (!c) {
            return peek_error(kEofValue);
        }
        if (type == FieldType::boolean) {
            if (c != 't' && c != 'f') {
                return invalid_type("a boolean");
            }
            eat();
            out = c == 't';
            return literal(*c);
        }
        if (type == FieldType::nullable_string && c == 'n') {
            eat();
            out = std::monostate{};
            return literal('n');
        }
        if (c != '"') {
            return invalid_type("a string");
        }
        eat();
        return string_body(&out.emplace<std::string>());
    }

    // ---- unknown values, skipped without recursion and so at any depth

    bool skip_scalar_or_open(std::vector<char>& closers) {
        const auto c = skip_whitespace();
        if (!c) {
            return peek_error(kEofValue);
        }
        // A digit is left for number to read, while a '-' is consumed first, as number expects.
        if (is_digit(c)) {
            return number(true);
        }
        eat();
        switch (*c) {
        case 'n':
        case 't':
        case 'f':
            return literal(*c);
        case '"':
            return string_body(nullptr);
        case '-':
            return number(true);
        case '[':
        case '{':
            closers.push_back(*c == '[' ? ']' : '}');
            return true;
        default:
            return error("expected value"); // the byte just consumed
        }
    }

    // Closes what ends here and steps over a comma; stops before the next value or key.
    bool skip_closers(std::vector<char>& closers, bool after_value) {
        while (!closers.empty()) {
            const auto c = skip_whitespace();
            const bool list = closers.back() == ']';
            if (c == ',' && after_value) {
                eat();
                return true;
            }
            if (c != closers.back()) {
                if (!c) {
                    return peek_error(list ? kEofList : kEofObject);
                }
                return !after_value ||
                       peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
            }
            eat();
            closers.pop_back();
            after_value = true;
        }
        return true;
    }

    // Each round reads one scalar or opens one container, then closes what ends. Inside an object
    // a member key and colon come before the next value. For "[1,{}]": open ']'; read 1 and step
    // over the comma; open '}', which closes at once, then ']' closes and the loop ends.
    bool skip_value() {
        std::vector<char> closers; // of the containers still open, innermost last
        bool ok = true;
        do {
            const auto depth = closers.size();
            // No growth in closers means a scalar was read, so a comma or closer may follow.
            ok = skip_scalar_or_open(closers) && skip_closers(closers, closers.size() == depth);
        } while (ok && !closers.empty() && (closers.back() == ']' || skip_member_key()));
        return !fault_;
    }

    bool skip_member_key() {
        if (const auto c = skip_whitespace(); c != '"') {
            return peek_error(c ? "key must be a string" : kEofObject);
        }
        eat();
        return string_body(nullptr) && colon();
    }

    // ---- records

    // Steps over the comma before a member; false (with a fault) where one is missing.
    bool separator(std::optional<char>& c, bool& first, std::string_view missing,
                   std::string_view end_of_input) {
        // A member needs a comma before it, except the first. Otherwise the fault is "expected `,`
        // or …", or the end-of-input message.
        if (c == ',' && !first) {
            eat();
            c = skip_whitespace();
            return true;
        }
        if (!c || !first) {
            return peek_error(c ? missing : end_of_input);
        }
        first = false;
        return true;
    }

    // Nothing at the closing brace, which is left for close_object, or on a fault.
    std::optional<std::string> next_key(bool& first) {
        auto c = skip_whitespace();
        if (c == '}' || !separator(c, first, "expected `,` or `}`", kEofObject)) {
            return std::nullopt;
        }
        std::string key;
        if (c != '"') {
            // A comma directly before the closing brace, as in {"a":1,}, gives "trailing comma".
            peek_error(c == '}' ? "trailing comma" : c ? "key must be a string" : kEofValue);
            return std::nullopt;
        }
        eat();
        return string_body(&key) ? std::optional(std::move(key)) : std::nullopt;
    }

    // False at the closing bracket, which is left for close_array, or on a fault.
    bool next_element(bool& first) {
        auto c = skip_whitespace();
        if (c == ']' || !separator(c, first, "expected `,` or `]`", kEofList)) {
            return false;
        }
        // After a comma, a closing bracket is a trailing comma and the end of input is an early
        // end of a value.
        return c && c != ']' ? true : peek_error(c ? "trailing comma" : kEofValue);
    }

    bool colon() {
        if (const auto c = skip_whitespace(); c != ':') {
            return peek_error(c ? "expected `:`" : kEofObject);
        }
        eat();
        return true;
    }

    // After a fault, a closing brace is still consumed, so the cursor position record uses for
    // positionless faults lies after it.
    bool close_object() {
        const auto c = skip_whitespace();
        if (c == '}') {
            eat();
            return true;
        }
        return peek_error(c == ',' ? "trailing comma" : c ? "trailing characters" : kEofObject);
    }

    // array_fields reads at most one element per rule field, so more elements show up here as
    // "trailing characters", or as "trailing comma" when only a comma precedes the bracket.
    bool close_array() {
        const auto c = skip_whitespace();
        if (c == ']') {
            eat();
            return true;
        }
        if (c == ',') {
            eat();
            return peek_error(skip_whitespace() == ']' ? "trailing comma" : "trailing characters");
        }
        return peek_error(c ? "trailing characters" : kEofList);
    }

    // Keys are compared after unescaping; unknown members are skipped whole.
    bool object_fields(const RecordRule& rule, std::vector<FieldValue>& values) {
        std::vector<bool> seen(rule.fields.size());
        bool first = true;
        while (const auto key = next_key(first)) {
            const auto index = static_cast<std::size_t>(
                std::find_if(rule.fields.begin(), rule.fields.end(),
                             [&](const FieldRule& f) { return f.key == *key; }) -
                rule.fields.begin());
            const bool known = index < rule.fields.size();
            if (known && seen[index]) {
                // A repeated key is caught before its value is read, and record later places the
                // fault at wherever the cursor has stopped.
                return fault("duplicate field `" + *key + "`", std::nullopt);
            }
            if (!colon() ||
                !(known ? field(rule.fields[index].type, values[index]) : skip_value())) {
                return false;
            }
            if (known) {
                seen[index] = true;
            }
        }
        // Only the first missing required field is reported, in rule order.
        for (std::size_t i = 0; i < rule.fields.size() && !fault_; ++i) {
            if (!seen[i] && rule.fields[i].presence == Presence::required) {
                fault("missing field `" + std::string(rule.fields[i].key) + "`", std::nullopt);
            }
        }
        return !fault_;
    }

    // Elements map to fields by position. Once the closing bracket is reached, each later field
    // that is not defaulted faults: with three fields and "[true]", a non-defaulted second field
    // gives "invalid length 1, expected struct … with 3 elements".
    bool array_fields(const RecordRule& rule, std::vector<FieldValue>& values) {
        bool first = true;
        for (std::size_t i = 0; i < rule.fields.size() && !fault_; ++i) {
            if (next_element(first)) {
                // Its result is not needed: a fault stops the loop through fault_.
                field(rule.fields[i].type, values[i]);
            } else if (!fault_ && rule.fields[i].presence != Presence::defaulted) {
                fault("invalid length " + std::to_string(i) + ", expected struct " +
                          std::string(rule.name) + " with " + std::to_string(rule.fields.size()) +
                          " elements",
                      std::nullopt);
            }
        }
        return !fault_;
    }

    // The top-level value must be an object or an array. Any other value is an invalid type named
    // after the rule's struct.
    bool record(const RecordRule& rule, std::vector<FieldValue>& values) {
        const auto c = skip_whitespace();
        if (c != '{' && c != '[') {
            return c ? invalid_type("struct " + std::string(rule.name)) : peek_error(kEofValue);
        }
        eat();
        const bool read = c == '{' ? object_fields(rule, values) : array_fields(rule, values);
        // Runs even when reading failed, as serde_json does.
        const bool closed = c == '{' ? close_object() : close_array();
        if (fault_ && !fault_->at) {
            fault_->at = at(index_);
        }
        return read && closed;
    }

    // index_ stays within 0..text size except inside string_body's step back, which only undoes a
    // consumed byte.
    std::string_view text_;
    std::size_t index_ = 0;
    std::optional<Fault> fault_;
};

} // namespace

// Each call builds its own Reader, so no state is shared between calls.
Expected<std::vector<FieldValue>, std::string> decode_record(std::string_view text,
                                                             const RecordRule& rule) {
    return Reader(text).decode(rule);
}

} // namespace pl::json
