#pragma once

#include <cstdint>
#include <span>

namespace pl::embedded {
std::span<const std::uint8_t> trusted_roots();
} // namespace pl::embedded

namespace pl::api {

// The certificate authorities the client trusts, as one PEM bundle built into the program:
// the public roots of Debian's Mozilla bundle, plus the build's optional extra file.
inline std::span<const std::uint8_t> trusted_roots_pem() {
    return embedded::trusted_roots();
}

} // namespace pl::api
