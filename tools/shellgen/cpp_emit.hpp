#pragma once

// Spelling values as C++ source.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shellgen {

// A string literal that holds exactly these bytes.
std::string cpp_string(std::string_view bytes);
// std::string_view{"…", n}, exact even with embedded NULs.
std::string cpp_string_view(std::string_view bytes);
std::string cpp_double(double value);
// "{0x1b, 0x2c, …}" broken into lines.
std::string cpp_byte_list(std::span<const std::uint8_t> bytes);

// A constant array and the span over it, or an empty span where there is nothing:
// C++ has no arrays of size zero.
struct CppArray {
    std::string definition; // empty when there are no items
    std::string span;
};
CppArray cpp_array(std::string_view element_type, std::string_view name,
                   const std::vector<std::string>& items);

} // namespace shellgen
