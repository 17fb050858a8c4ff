#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pl::json {

// Appends `text` (UTF-8) as a JSON string: \" \\ \b \t \n \f \r, other controls below
// U+0020 as \u00xx with lower-case hex, everything else unescaped.
void append_string(std::string& out, std::string_view text);

// Builds one compact JSON object (no blanks, no line breaks), members in call order.
class ObjectWriter {
public:
    ObjectWriter& string(std::string_view key, std::string_view value);
    // Leaves the member out when `value` is absent.
    ObjectWriter& optional_string(std::string_view key, const std::optional<std::string>& value);
    // Writes null when `value` is absent.
    ObjectWriter& nullable_string(std::string_view key, const std::optional<std::string>& value);
    ObjectWriter& boolean(std::string_view key, bool value);
    std::string finish() &&;

private:
    void key(std::string_view name);
    std::string out_ = "{";
};

} // namespace pl::json
