#pragma once

#include <cstddef>

#include "common/queue.hpp"
#include "common/session_mode.hpp"
#include "orchestrator/messages.hpp"

namespace pl {

inline constexpr std::size_t kCommandQueueCapacity = 8;
inline constexpr std::size_t kStateQueueCapacity = 16;

// What the start-up moves into the session task whole.
struct Orchestrator {
    SessionMode mode;
    Receiver<UiCommand> cmd_rx;
    Sender<StateUpdate> state_tx;
};

} // namespace pl
