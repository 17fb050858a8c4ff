#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "common/queue.hpp"
#include "orchestrator/messages.hpp"
#include "shell/shell.hpp"

namespace pl {

inline constexpr char kStateUpdateEvent[] = "state-update";

std::string_view dot_name(Dot dot);

// {"dot":"amber","status_text":"Connecting…","code":null,"cancel_visible":true}
std::string state_update_json(const StateUpdate& update);

// The start-up hook: spawns the forwarder on the shell's own run time. Always succeeds.
Expected<Ok, std::string> start_state_forwarder(shell::AppHandle& app,
                                                Receiver<StateUpdate> state_rx);

// Emits each update as "state-update", in order, once each. An update waits until the page
// listens, so nothing the session sent early is lost. A page that subscribes later (after a
// reload) is sent the last update again, also once the queue has closed, so the window
// never shows an earlier state than the session's; the task ends only with the application
// (or when the queue closes before anything was shown). Run it on a strand.
boost::asio::awaitable<void> forward_state_updates(shell::AppHandle app,
                                                   Receiver<StateUpdate> state_rx);

} // namespace pl
