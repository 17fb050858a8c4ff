#pragma once

#include <optional>
#include <string>

namespace pl::platform {

// The signed-in (effective) user's account name; nothing when it cannot be read or is not
// valid Unicode text.
std::optional<std::string> account_name();

// The computer's DNS host name; nothing when it cannot be read or is not valid Unicode text.
std::optional<std::string> dns_host_name();

} // namespace pl::platform
