/*
 * Maps a session phase and an event to the phase that follows, or to a TransitionError naming both
 * when the event means nothing there; it keeps no state, so a caller may drop a refusal and stay
 * in its phase.
 */
#include "orchestrator/session_phase.hpp"

namespace pl {

Expected<SessionPhase, TransitionError> next_phase(SessionPhase phase, SessionEvent event) {
    using P = SessionPhase;
    using E = SessionEvent;
    auto refuse = [&] {
        return fail(TransitionError{TransitionError::Kind::InvalidTransition, phase, event});
    };
    switch (phase) {
    case P::Connecting:
        if (event == E::StartSucceeded) {
            return P::WaitingForTechnician;
        }
        if (event == E::StartFailed) {
            return P::Offline;
        }
        if (event == E::UserCancelled) {
            return P::Ended;
        }
        return refuse();
    case P::WaitingForTechnician:
        if (event == E::TechnicianConnected) {
            return P::Connected;
        }
        // Falling through gives WaitingForTechnician the same exits as Connected: server end or
        // cancel leads to Ending, a fatal error to Failed.
        [[fallthrough]];
    case P::Connected:
        if (event == E::ServerEnded || event == E::UserCancelled) {
            return P::Ending;
        }
        if (event == E::FatalError) {
            return P::Failed;
        }
        return refuse();
    case P::Ending:
        if (event == E::EndCompleted) {
            return P::Ended;
        }
        return refuse();
    case P::Ended:
        return fail(TransitionError{TransitionError::Kind::AlreadyEnded, phase, event});
    case P::Offline:
    case P::Failed:
        if (event == E::UserCancelled) {
            return P::Ended;
        }
        return refuse();
    }
    // Reached only by a phase value outside the enumerators.
    return refuse();
}

} // namespace pl
