#include "main/forwarder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/json_writer.hpp"

namespace pl {

std::string_view dot_name(Dot dot) {
    switch (dot) {
    case Dot::Amber:
        return "amber";
    case Dot::Green:
        return "green";
    case Dot::Red:
        return "red";
    case Dot::Grey:
        return "grey";
    }
    return "grey";
}

std::string state_update_json(const StateUpdate& update) {
    json::ObjectWriter writer;
    writer.string("dot", dot_name(update.dot))
        .string("status_text", update.status_text)
        .nullable_string("code", update.code)
        .boolean("cancel_visible", update.cancel_visible);
    return std::move(writer).finish();
}

Expected<Ok, std::string> start_state_forwarder(shell::AppHandle& app,
                                                Receiver<StateUpdate> state_rx) {
    shell::AppHandle handle = app;
    boost::asio::co_spawn(handle.executor(), forward_state_updates(handle, std::move(state_rx)),
                          boost::asio::detached);
    return Ok{};
}

boost::asio::awaitable<void> forward_state_updates(shell::AppHandle app,
                                                   Receiver<StateUpdate> state_rx) {
    for (;;) {
        auto update = co_await state_rx.receive();
        if (!update) {
            co_return;
        }
        co_await app.wait_for_listener(kStateUpdateEvent);
        (void)app.emit(kStateUpdateEvent, state_update_json(*update));
    }
}

} // namespace pl
