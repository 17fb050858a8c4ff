#pragma once

// Small pieces every step of the generator uses: errors, files and strict JSON access.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace shellgen {

using pl::Expected;
using pl::fail;
using pl::Ok;
using Json = nlohmann::ordered_json;

// One line that names what was wrong and where.
struct GenError {
    std::string text;
};

inline pl::Unexpected<GenError> error(std::string text) {
    return fail(GenError{std::move(text)});
}

Expected<std::vector<std::uint8_t>, GenError> read_bytes(const std::filesystem::path& path);
Expected<Json, GenError> read_json(const std::filesystem::path& path);
// Leaves an unchanged file alone, so its dependants are not rebuilt.
Expected<Ok, GenError> write_if_changed(const std::filesystem::path& path, const std::string& text);

// Keys other than these are mistakes, not extensions.
Expected<Ok, GenError> only_keys(const Json& object, std::initializer_list<std::string_view> keys,
                                 std::string_view where);
Expected<const Json*, GenError> object_at(const Json& object, std::string_view key,
                                          std::string_view where);
Expected<std::string, GenError> text_at(const Json& object, std::string_view key,
                                        std::string_view where);
Expected<std::vector<std::string>, GenError> texts_at(const Json& object, std::string_view key,
                                                      std::string_view where);

} // namespace shellgen
