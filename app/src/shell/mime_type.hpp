#pragma once

#include <string_view>

namespace pl::shell {

// The content type a page file is served with, by its extension. Module scripts must be
// text/javascript or the engine refuses to run them.
std::string_view mime_type_for(std::string_view path);

} // namespace pl::shell
