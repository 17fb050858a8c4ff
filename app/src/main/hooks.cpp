/*
 * Connects the shell's hooks to the session's command queue: the cancel command and a window close
 * request each offer one UiCommand through the shared sender.
 */
#include "main/hooks.hpp"

namespace pl {

void offer_command(const SharedCommandSender& sender, UiCommand command) {
    auto guard = sender->lock();
    if (guard) {
        (void)(*guard)->try_send(command);
    }
}

bool cancel(shell::CommandInvocation& call) {
    if (call.name != "cancel") {
        return false;
    }
    auto sender = call.state_of<SharedCommandSender>("cmdTx");
    // Without the cmdTx state the call is rejected with that error's text, but it still counts as
    // handled.
    if (!sender) {
        call.responder.reject(sender.error().text());
        return true;
    }
    offer_command(**sender, UiCommand::Cancel);
    call.responder.resolve();
    return true;
}

void handle_window_event(const SharedCommandSender& sender, const shell::Window&,
                         shell::WindowEvent& event) {
    if (event.kind() == shell::WindowEvent::Kind::CloseRequested) {
        offer_command(sender, UiCommand::WindowClosed);
    }
}

} // namespace pl
