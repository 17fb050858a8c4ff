/*
 * Turns bytes, numbers and lists into C++ source text for generated code. Strings are escaped so
 * that any byte sequence survives, string views carry their length, doubles keep a floating
 * literal form, and arrays come back as a definition plus a span expression that refers to it.
 */
#include "cpp_emit.hpp"

#include <charconv>
#include <cstdio>

namespace shellgen {

// For the bytes a"? plus a newline, this gives "a\"\077\012".
std::string cpp_string(std::string_view bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7f && c != '?') { // "?" could start a trigraph
            out += c;
        } else {
            // Octal escapes stop after three digits, so a following digit stays itself.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", u);
            out += escape;
        }
    }
    out += '"';
    return out;
}

std::string cpp_string_view(std::string_view bytes) {
    // The explicit length keeps embedded zero bytes, which a plain literal would end at.
    return "std::string_view{" + cpp_string(bytes) + ", " + std::to_string(bytes.size()) + "}";
}

std::string cpp_double(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // to_chars writes 3.0 as "3", which would read back as an int, so ".0" is added; "1e+20" and
    // "0.5" stay as they are.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string cpp_byte_list(std::span<const std::uint8_t> bytes) {
    std::string out = "{";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) {
            out += "\n    ";
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
        out += hex;
    }
    out += "\n}";
    return out;
}

CppArray cpp_array(std::string_view element_type, std::string_view name,
                   const std::vector<std::string>& items) {
    std::string type(element_type);
    // An empty list has no definition, since a zero-length array is not allowed; an empty span is
    // used in its place.
    if (items.empty()) {
        return {"", "std::span<const " + type + ">{}"};
    }
    std::string definition = "constexpr " + type + " " + std::string(name) + "[] = {\n";
    for (const std::string& item : items) {
        definition += "    " + item + ",\n";
    }
    definition += "};\n";
    return {definition, "std::span<const " + type + ">{" + std::string(name) + "}"};
}

} // namespace shellgen
