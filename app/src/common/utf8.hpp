#pragma once

#include <string>
#include <string_view>

namespace pl::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD, as WHATWG and Unicode advise.
std::string lossy(std::string_view bytes);

// Converts UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD and clears *valid.
std::string from_utf16(std::u16string_view units, bool* valid = nullptr);

} // namespace pl::utf8
