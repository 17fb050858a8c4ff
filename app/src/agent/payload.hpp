#pragma once

#include <cstdint>
#include <span>

namespace pl::embedded {

// The agent executable the program carries, linked in at build time (PL_AGENT_PAYLOAD).
// Opaque: written out unchanged, never parsed.
std::span<const std::uint8_t> AGENT_PAYLOAD();

} // namespace pl::embedded
