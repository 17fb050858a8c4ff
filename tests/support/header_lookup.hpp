#pragma once

#include <string>
#include <string_view>

#include "https_server.hpp"

namespace pl::test {

bool equal_nocase(std::string_view a, std::string_view b);
// First header of that name, compared without case; null when there is none.
const std::string* find_header(const HeaderList& headers, std::string_view name);

} // namespace pl::test
