/*
 * Decodes the shell's icons. decode_png walks the PNG chunks, checks each CRC with zlib, gathers
 * the IDAT data, inflates it, and undoes the per-row filters into straight RGBA pixels. Only 8-bit
 * RGBA, non-interlaced images up to 4096 pixels a side are accepted. ico_image reads an ICO
 * directory and returns the bytes of the first entry whose width and height both equal the
 * requested side.
 */
#include "window_icon.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <zlib.h>

namespace shellgen {
namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t kRgbaBytes = 4;

// Byte readers with no bounds checks. Each caller has already checked that four (or two) bytes
// exist at `at`.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Ties go to a, then b. For example, a=10, b=20, c=15 gives p=15 and distances 5, 5, 0, so c is
// returned.
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    int p = a + b - c;
    int pa = std::abs(p - a);
    int pb = std::abs(p - b);
    int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

// Requires raw to hold exactly height rows of one filter byte plus stride bytes, which decode_png
// checks before calling. Rows are rebuilt in place in image.pixels, so the row above is already
// decoded when predictions read it.
Expected<Ok, GenError> unfilter(std::vector<std::uint8_t>& raw, RgbaImage& image) {
    const std::size_t stride = std::size_t{image.width} * kRgbaBytes;
    image.pixels.assign(stride * image.height, 0);
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* row = &image.pixels[y * stride];
        const std::uint8_t* up = y > 0 ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // a is the same channel one pixel to the left, b is the byte above, and c is
            // above-left. Each is 0 outside the image.
            std::uint8_t a = x >= kRgbaBytes ? row[x - kRgbaBytes] : 0;
            std::uint8_t b = up ? up[x] : 0;
            std::uint8_t c = up && x >= kRgbaBytes ? up[x - kRgbaBytes] : 0;
            std::uint8_t predicted = 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                predicted = static_cast<std::uint8_t>((a + b) / 2);
                break;
            case 4:
                predicted = paeth(a, b, c);
                break;
            default:
                return error("PNG: unknown row filter " + std::to_string(filter));
            }
            // The sum wraps modulo 256. For example, in=10 with predicted=250 gives 4.
            row[x] = static_cast<std::uint8_t>(in[x] + predicted);
        }
    }
    return Ok{};
}

Expected<Ok, GenError> read_header(std::span<const std::uint8_t> data, RgbaImage& image) {
    if (data.size() != 13) {
        return error("PNG: bad IHDR");
    }
    image.width = be32(data, 0);
    image.height = be32(data, 4);
    bool rgba8 = data[8] == 8 && data[9] == 6;
    bool plain = data[10] == 0 && data[11] == 0 && data[12] == 0;
    // The 4096 cap bounds the inflate buffer at (4096*4+1)*4096 = 67,112,960 bytes.
    if (!rgba8 || !plain || image.width == 0 || image.height == 0 || image.width > 4096 ||
        image.height > 4096) {
        return error("PNG: only non-interlaced 8-bit RGBA images are supported");
    }
    return Ok{};
}

} // namespace

Expected<RgbaImage, GenError> decode_png(std::span<const std::uint8_t> png) {
    if (png.size() < sizeof kPngSignature ||
        !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin())) {
        return error("PNG: missing signature");
    }
    RgbaImage image;
    std::vector<std::uint8_t> compressed;
    bool ended = false;
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the 12. Bytes
    // after IEND are ignored.
    for (std::size_t at = sizeof kPngSignature; !ended;) {
        if (png.size() - at < 12) {
            return error("PNG: truncated chunk");
        }
        const std::uint32_t length = be32(png, at);
        // Written as a subtraction so that a huge length cannot overflow the sum. The earlier
        // check keeps this subtraction from going negative.
        if (length > png.size() - at - 12) {
            return error("PNG: truncated chunk");
        }
        auto type_and_data = png.subspan(at + 4, 4 + std::size_t{length});
        std::uint32_t crc = be32(png, at + 8 + length);
        if (crc != crc32(0, type_and_data.data(), static_cast<uInt>(type_and_data.size()))) {
            return error("PNG: chunk checksum mismatch");
        }
        std::string_view type(reinterpret_cast<const char*>(type_and_data.data()), 4);
        auto data = type_and_data.subspan(4);
        // Other chunk types are skipped after their CRC passes. A repeated IHDR overwrites the
        // earlier one.
        if (type == "IHDR") {
            if (auto read = read_header(data, image); !read) {
                return fail(std::move(read).error());
            }
        } else if (type == "IDAT") {
            compressed.insert(compressed.end(), data.begin(), data.end());
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + std::size_t{length};
    }
    // read_header rejects a zero width, so a width of 0 here means no IHDR was seen.
    if (image.width == 0) {
        return error("PNG: no IHDR");
    }
    // Each row is one filter byte plus four bytes a pixel. For example, a 16x16 icon needs
    // (64+1)*16 = 1040 bytes.
    const std::size_t expected = (std::size_t{image.width} * kRgbaBytes + 1) * image.height;
    std::vector<std::uint8_t> raw(expected);
    uLongf size = static_cast<uLongf>(raw.size());
    // The buffer is exactly the expected size, so data that inflates to more fails in uncompress,
    // and data that inflates to less fails the size test.
    if (uncompress(raw.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())) !=
            Z_OK ||
        size != expected) {
        return error("PNG: image data does not inflate to the image's size");
    }
    if (auto done = unfilter(raw, image); !done) {
        return fail(std::move(done).error());
    }
    return image;
}

Expected<std::span<const std::uint8_t>, GenError> ico_image(std::span<const std::uint8_t> ico,
                                                            std::uint32_t side) {
    constexpr std::size_t kHeader = 6;
    constexpr std::size_t kEntry = 16;
    // The 6-byte header must hold a reserved 0 and type 1, then the entry count. Each directory
    // entry is 16 bytes.
    if (ico.size() < kHeader || le16(ico, 0) != 0 || le16(ico, 2) != 1) {
        return error("ICO: not an icon file");
    }
    const std::size_t count = le16(ico, 4);
    if (ico.size() < kHeader + count * kEntry) {
        return error("ICO: truncated directory");
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = kHeader + i * kEntry;
        // A width or height byte of 0 stands for 256.
        std::uint32_t width = ico[entry] == 0 ? 256 : ico[entry];
        std::uint32_t height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
        if (width != side || height != side) {
            continue;
        }
        std::size_t size = le32(ico, entry + 8);
        std::size_t offset = le32(ico, entry + 12);
        // The size is compared against the remaining room rather than offset+size, so the sum
        // cannot overflow.
        if (offset > ico.size() || size > ico.size() - offset) {
            return error("ICO: image outside the file");
        }
        return ico.subspan(offset, size);
    }
    return error("ICO: no " + std::to_string(side) + "-pixel image");
}

} // namespace shellgen
