#pragma once

#include <string>
#include <string_view>

namespace pl::platform {

enum class Stream { Out, Err };

// Called once at the start of main: a closed pipe or a missing stream must never end or
// disturb the program.
void prepare_standard_streams();

// Writes `text` and one line feed as UTF-8. A missing, closed or failing stream is a no-op.
void write_line(Stream stream, std::string_view text);

} // namespace pl::platform
