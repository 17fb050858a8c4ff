#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gen_support.hpp"

namespace shellgen {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // straight RGBA, rows top to bottom
};

// An 8-bit RGBA, non-interlaced PNG, the only kind our icons are.
Expected<RgbaImage, GenError> decode_png(std::span<const std::uint8_t> png);

// The PNG-encoded image of `side` pixels in an ICO file.
Expected<std::span<const std::uint8_t>, GenError> ico_image(std::span<const std::uint8_t> ico,
                                                            std::uint32_t side);

} // namespace shellgen
