#include "platform/error_text.hpp"

namespace pl::platform {

// strerror's texts are one line and name nothing.
std::string error_text(const std::error_code& error, std::string_view) {
    return error.message();
}

} // namespace pl::platform
