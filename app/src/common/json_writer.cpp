/*
 * Writes compact JSON. append_string escapes one string, and ObjectWriter accumulates members in
 * out_, which starts as "{". key adds the separating comma, so members appear in call order.
 * finish is rvalue-qualified: it closes the object and moves the text out, using up the writer.
 */
#include "common/json_writer.hpp"

namespace pl::json {

void append_string(std::string& out, std::string_view text) {
    constexpr std::string_view hex = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (const auto byte = static_cast<unsigned char>(c); byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

ObjectWriter& ObjectWriter::string(std::string_view key_name, std::string_view value) {
    key(key_name);
    append_string(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::optional_string(std::string_view key_name,
                                            const std::optional<std::string>& value) {
    if (value) {
        string(key_name, *value);
    }
    return *this;
}

ObjectWriter& ObjectWriter::nullable_string(std::string_view key_name,
                                            const std::optional<std::string>& value) {
    if (value) {
        return string(key_name, *value);
    }
    // Unlike optional_string, an absent value still writes the key, followed by a literal null.
    key(key_name);
    out_ += "null";
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key_name, bool value) {
    key(key_name);
    out_ += value ? "true" : "false";
    return *this;
}

std::string ObjectWriter::finish() && {
    out_ += '}';
    return std::move(out_);
}

void ObjectWriter::key(std::string_view name) {
    // Before the first member out_ is just "{", so a size above 1 means a member has already been
    // written and needs a comma.
    if (out_.size() > 1) {
        out_ += ',';
    }
    append_string(out_, name);
    out_ += ':';
}

} // namespace pl::json
