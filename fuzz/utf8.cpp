// UTF-8 checking, U+FFFD replacement and UTF-16 conversion, against a decoder written here
// from the WHATWG algorithm and an encoder of UTF-16.
#include "common/utf8.hpp"

#include <string>

#include "fuzz_check.hpp"

namespace {

using pl::fuzz::require;

// Each invalid sequence becomes exactly one of these.
constexpr char32_t kReplacement = 0xFFFD;

// The WHATWG UTF-8 decoder: one U+FFFD per maximal invalid subpart.
std::u32string decode_whatwg(std::string_view bytes, bool& had_error) {
    // needed and seen count continuation bytes; lower and upper bound only the next one, which is
    // how overlong forms, surrogates and values past U+10FFFF are refused.
    std::u32string out;
    char32_t code = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    had_error = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b < 0x80) {
                out += char32_t{b};
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                code = b & 0x1FU;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // E0 needs A0..BF next, refusing overlong three-byte forms; ED needs 80..9F,
                // refusing encoded surrogates D800..DFFF.
                lower = b == 0xE0 ? 0xA0 : 0x80;
                upper = b == 0xED ? 0x9F : 0xBF;
                needed = 2;
                code = b & 0xFU;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // F0 needs 90..BF, refusing overlong four-byte forms; F4 needs 80..8F, which caps
                // the value at U+10FFFF.
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
                code = b & 0x7U;
            } else {
                out += kReplacement;
                had_error = true;
            }
            continue;
        }
        // A byte out of range ends the pending sequence with one U+FFFD and is read again as a
        // lead byte: E2 41 gives U+FFFD then "A".
        if (b < lower || b > upper) {
            code = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += kReplacement;
            had_error = true;
            // The loop's ++i brings i back to this same byte; this branch needs a pending
            // sequence, so i is never 0 here.
            --i; // the byte starts over
            continue;
        }
        // Only the first continuation byte has narrowed bounds; the later ones take the full
        // 80..BF.
        lower = 0x80;
        upper = 0xBF;
        code = (code << 6) | (b & 0x3FU);
        if (++seen == needed) {
            out += code;
            code = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of input gives a single U+FFFD: a final E2 82 yields one
    // replacement, not two.
    if (needed != 0) {
        out += kReplacement;
        had_error = true;
    }
    return out;
}

// Expects scalar values only, which is all decode_whatwg produces.
std::string encode_utf8(std::u32string_view codes) {
    std::string out;
    for (const char32_t c : codes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string encode_utf16(std::u32string_view codes) {
    std::u16string out;
    for (const char32_t c : codes) {
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // U+1F600: 0x1F600 - 0x10000 = 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 &
            // 0x3FF = 0x200 gives DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// `units` with every unpaired surrogate replaced by U+FFFD.
std::u16string with_unpaired_replaced(std::u16string_view units, bool& had_unpaired) {
    std::u16string out;
    had_unpaired = false;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Only a high surrogate directly followed by a low one stays; DC00 D800 becomes two
        // U+FFFD.
        if (is_high(units[i]) && i + 1 < units.size() && is_low(units[i + 1])) {
            out += units[i];
            out += units[++i];
        } else if (is_high(units[i]) || is_low(units[i])) {
            out += char16_t{0xFFFD};
            had_unpaired = true;
        } else {
            out += units[i];
        }
    }
    return out;
}

void check_bytes(std::string_view bytes) {
    const bool valid = pl::utf8::is_valid(bytes);
    const std::string lossy = pl::utf8::lossy(bytes);
    bool had_error = false;
    const std::u32string codes = decode_whatwg(bytes, had_error);

    require(valid == !had_error, "is_valid agrees with the WHATWG decoder");
    require(lossy == encode_utf8(codes), "lossy is the WHATWG decoding");
    require(pl::utf8::is_valid(lossy), "lossy output is valid UTF-8");
    // Lossy output must equal the input exactly when the input is valid, and differ from it
    // whenever it is not.
    require(valid == (lossy == bytes), "lossy leaves exactly the valid input unchanged");

    // Through UTF-16 and back: what lossy gave comes back unchanged and valid.
    bool round_trip_valid = false;
    // codes holds scalar values only, so its UTF-16 has only paired surrogates and the validity
    // flag must come back true.
    require(pl::utf8::from_utf16(encode_utf16(codes), &round_trip_valid) == lossy,
            "UTF-8 -> UTF-16 -> UTF-8 round trip");
    require(round_trip_valid, "paired UTF-16 is reported valid");
}

void check_units(std::string_view bytes) {
    std::u16string units;
    // Bytes are read as little-endian units, so 3D D8 becomes 0xD83D; an odd final byte is
    // dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       static_cast<unsigned char>(bytes[i + 1]) << 8);
    }
    bool valid = false;
    const std::string text = pl::utf8::from_utf16(units, &valid);
    bool had_unpaired = false;
    const std::u16string expected = with_unpaired_replaced(units, had_unpaired);

    require(pl::utf8::is_valid(text), "from_utf16 output is valid UTF-8");
    require(valid == !had_unpaired, "from_utf16 reports exactly the unpaired surrogates");
    require(pl::utf8::from_utf16(units) == text, "from_utf16 without the flag gives the same");
    bool decode_error = false;
    // text is valid UTF-8, so decoding it cannot add replacements; each unpaired surrogate must
    // already have become U+FFFD.
    require(encode_utf16(decode_whatwg(text, decode_error)) == expected,
            "UTF-16 -> UTF-8 -> UTF-16 round trip, unpaired surrogates as U+FFFD");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = pl::fuzz::text_of(data, size);
    check_bytes(bytes);
    check_units(bytes);
    return 0;
}
