#pragma once

namespace pl {

// Writes the carried agent into a work folder in the user's temporary folder and removes it
// again, reporting each step. Returns the exit status: 0 passed, 2 no work folder, 3 the
// agent could not be written.
int run_self_test();

} // namespace pl
