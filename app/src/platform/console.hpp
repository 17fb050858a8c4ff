#pragma once

#include <string>
#include <string_view>

namespace pl::platform {

enum class Stream { Out, Err };

// Called at the start of main, and before it by whatever opens descriptors while static
// objects are made (the HTTP engine); a second call changes nothing. A closed pipe or a
// missing stream must never end or disturb the program.
void prepare_standard_streams();

// Writes `text` and one line feed as UTF-8. A missing, closed or failing stream is a no-op.
void write_line(Stream stream, std::string_view text);

} // namespace pl::platform
