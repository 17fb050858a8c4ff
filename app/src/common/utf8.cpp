/*
 * Checks and repairs UTF-8, and converts UTF-16 to UTF-8. sequence_length classifies a lead byte
 * and narrows the range allowed for its first continuation byte. is_valid stops at the first
 * failure, while lossy writes one replacement per maximal invalid subpart and resumes after it.
 * from_utf16 pairs surrogates, replaces lone ones and encodes each code point with
 * append_code_point.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace pl::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0 with *bad set to how many bytes form the
// maximal invalid subpart that one U+FFFD replaces.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF match no branch and fall to the one-byte bad run
    // below.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        // Only the first continuation byte is narrowed: E0 needs A0..BF and ED needs 80..9F, F0
        // needs 90..BF and F4 needs 80..8F. This rules out overlong forms, surrogates and values
        // above 0x10FFFF.
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        *bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A truncated sequence at the end counts the bytes present as one bad run. For example, F0
        // 9F at the end gives bad = 2.
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        auto c = static_cast<std::uint8_t>(s[i + k]);
        std::uint8_t min = k == 1 ? lo : 0x80;
        std::uint8_t max = k == 1 ? hi : 0xBF;
        // bad = k covers the lead byte plus the valid continuations before the failing byte. For
        // E2 82 41, k = 2 fails, so E2 82 become one replacement and 41 is read next as ASCII.
        if (c < min || c > max) {
            *bad = k;
            return 0;
        }
    }
    return len;
}

void append_code_point(std::string& out, char32_t cp) {
    // Callers pass only non-surrogate values up to 0x10FFFF, so the four-byte branch's top bits
    // fit.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        std::size_t len = sequence_length(bytes, i, &bad);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        std::size_t len = sequence_length(bytes, i, &bad);
        if (len == 0) {
            // bad is at least 1 whenever len is 0, so the loop always advances.
            out += kReplacement;
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string from_utf16(std::u16string_view units, bool* valid) {
    std::string out;
    if (valid != nullptr) {
        *valid = true;
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        bool high = u >= 0xD800 && u <= 0xDBFF;
        bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Both units are
            // consumed.
            char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            append_code_point(out, cp);
            ++i;
        } else if (high || low) {
            out += kReplacement;
            if (valid != nullptr) {
                *valid = false;
            }
        } else {
            append_code_point(out, u);
        }
    }
    return out;
}

} // namespace pl::utf8
