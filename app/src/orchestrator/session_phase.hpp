#pragma once

#include "common/expected.hpp"

namespace pl {

enum class SessionPhase {
    Connecting,
    WaitingForTechnician,
    Connected,
    Ending,
    Ended,
    Offline,
    Failed,
};

enum class SessionEvent {
    StartSucceeded,
    StartFailed,
    TechnicianConnected,
    ServerEnded,
    UserCancelled,
    FatalError,
    EndCompleted,
};

// A refused event. Never shown or written anywhere.
struct TransitionError {
    enum class Kind { AlreadyEnded, InvalidTransition };
    Kind kind;
    SessionPhase phase;
    SessionEvent event;
    bool operator==(const TransitionError&) const = default;
};

// The phase `event` leads to from `phase`, or the refusal. Pure.
Expected<SessionPhase, TransitionError> next_phase(SessionPhase phase, SessionEvent event);

} // namespace pl
