/*
 * Checks the program's icon assets by parsing them independently of the build. A small ICO
 * directory reader splits icon.ico into its images, and libpng decodes each image to RGBA so its
 * size and pixel format can be compared. The tests check three things: the ICO's six images and
 * their order, the dimensions of the packaging PNGs, and that the built context's default window
 * icon matches the ICO's first image pixel for pixel.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <png.h>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "built_context.hpp"

namespace pl::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads an unsigned little-endian integer of 1 to 4 bytes starting at at, folding from the last
// byte down; for bytes 0x34 0x12 with bytes 2, the loop yields 0x12 then 0x1234.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | b[at + static_cast<std::size_t>(i)];
    }
    return value;
}

struct IcoImage {
    std::uint32_t side;
    std::uint32_t planes;
    std::uint32_t bit_count;
    Bytes data;
};

// Walks the ICO header (reserved word 0, type 1, image count) and its 16-byte directory entries,
// copying each image's bytes out by the entry's offset and size; failed checks are recorded but
// parsing continues.
std::vector<IcoImage> ico_images(const Bytes& ico) {
    std::vector<IcoImage> images;
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u); // an icon, not a cursor
    std::uint32_t count = le(ico, 4, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries start after the 6-byte header, so entry 2 sits at byte 38.
        std::size_t entry = 6 + 16 * std::size_t{i};
        // A width or height byte of 0 stands for 256, the one side length that does not fit in a
        // byte.
        std::uint32_t width = ico[entry] == 0 ? 256 : ico[entry];
        std::uint32_t height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
        EXPECT_EQ(width, height);
        std::size_t size = le(ico, entry + 8, 4);
        std::size_t offset = le(ico, entry + 12, 4);
        EXPECT_LE(offset + size, ico.size());
        // Planes and bit count are the little-endian words at entry offsets 4 and 6.
        images.push_back({width, le(ico, entry + 4, 2), le(ico, entry + 6, 2),
                          Bytes(ico.begin() + static_cast<long>(offset),
                                ico.begin() + static_cast<long>(offset + size))});
    }
    return images;
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool rgba8 = false;
    Bytes rgba;
};

// libpng, independently of the decoder the build uses.
Decoded decode_png(const Bytes& png) {
    // The simplified libpng API needs a zeroed png_image with its version set before reading.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Decoded decoded;
    // If the header cannot be read, width and height stay 0, rgba8 false and rgba empty, so every
    // later comparison fails.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return decoded;
    }
    decoded.width = image.width;
    decoded.height = image.height;
    // Records whether the stored image is already 8-bit RGBA (colour with alpha, not 16-bit
    // linear) before the format is overwritten to request RGBA output.
    decoded.rgba8 = (image.format & PNG_FORMAT_FLAG_ALPHA) &&
                    (image.format & PNG_FORMAT_FLAG_COLOR) &&
                    !(image.format & PNG_FORMAT_FLAG_LINEAR);
    image.format = PNG_FORMAT_RGBA;
    // With a row stride of 0 libpng packs rows tightly, so a 32x32 image needs 32 * 32 * 4 = 4096
    // bytes.
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    // On a failed decode the dimensions stay set but rgba is emptied, so a size comparison catches
    // it.
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
        decoded.rgba.clear();
    }
    png_image_free(&image);
    return decoded;
}

TEST(ProgramIcon, HoldsSixPngImagesInOrder) {
    auto images = ico_images(read_file(PL_ICONS_DIR "/icon.ico"));
    // The 32-pixel image comes first, which the window icon test relies on when it takes
    // images[0].
    const std::uint32_t sides[] = {32, 16, 24, 48, 64, 256};
    ASSERT_EQ(images.size(), std::size(sides));
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i].side, sides[i]);
        EXPECT_EQ(images[i].planes, 1u);
        EXPECT_EQ(images[i].bit_count, 32u);
        Decoded png = decode_png(images[i].data);
        EXPECT_EQ(png.width, sides[i]);
        EXPECT_EQ(png.height, sides[i]);
        EXPECT_TRUE(png.rgba8) << sides[i];
    }
}

TEST(ProgramIcon, PackagingImagesHaveTheirSizes) {
    const struct {
        const char* file;
        std::uint32_t side;
    } cases[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    for (const auto& c : cases) {
        Decoded png = decode_png(read_file(std::string(PL_ICONS_DIR) + "/" + c.file));
        EXPECT_EQ(png.width, c.side) << c.file;
        EXPECT_EQ(png.height, c.side) << c.file;
    }
}

TEST(DefaultWindowIcon, IsTheIconFiles32PixelImage) {
    const WindowIcon& icon = test::built_context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels at 4 bytes each.
    ASSERT_EQ(icon.rgba.size(), 4096u);

    auto images = ico_images(read_file(PL_ICONS_DIR "/icon.ico"));
    ASSERT_FALSE(images.empty());
    Decoded png = decode_png(images[0].data);
    ASSERT_EQ(png.rgba.size(), 4096u);
    EXPECT_EQ(Bytes(icon.rgba.begin(), icon.rgba.end()), png.rgba);
    // Not a blank square: the mark is drawn on a background with transparent corners.
    EXPECT_EQ(icon.rgba[3], 0);
    // Byte 3 is the top-left pixel's alpha; (16 * 32 + 16) * 4 + 3 is the alpha of the pixel at
    // row 16, column 16, near the centre.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

} // namespace
} // namespace pl::shell
