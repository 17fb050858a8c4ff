#pragma once

#include "main/shared_command_sender.hpp"
#include "shell/shell.hpp"

namespace pl {

// The page command "cancel": offers Cancel to the session and always answers with null.
// False for any other name, so the shell refuses it as unknown.
bool cancel(shell::CommandInvocation& call);

// A close request offers WindowClosed and lets the close go ahead; other events do nothing.
void handle_window_event(const SharedCommandSender& sender, const shell::Window& window,
                         shell::WindowEvent& event);

// One try-send under the lock; a full or closed queue or a poisoned lock drops the command.
void offer_command(const SharedCommandSender& sender, UiCommand command);

} // namespace pl
