#include "main/forwarder.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_writer.hpp"

namespace pl {
namespace asio = boost::asio;

namespace {

// What the page was last shown, and how many listeners had subscribed by then.
struct Shown {
    std::optional<std::string> json;
    std::uint64_t generation = 0;
};

// The generation is read before the emission: a page subscribing meanwhile counts as new,
// so at worst it is shown the same state twice, never an earlier one.
void show(const shell::AppHandle& app, Shown& shown, std::string json) {
    shown.generation = app.listener_generation(kStateUpdateEvent);
    shown.json = std::move(json);
    (void)app.emit(kStateUpdateEvent, *shown.json);
}

struct Next {
    std::optional<StateUpdate> update;
    bool closed = false;
};

// Takes the next update without waiting. An update queued when ready() looked is still
// there for try_receive (nothing else receives), so ready without an update is the end.
Next take(Receiver<StateUpdate>& state_rx) {
    bool ready = state_rx.ready();
    Next next;
    next.update = state_rx.try_receive();
    next.closed = ready && !next.update;
    return next;
}

// Until an update (or the end of the queue) is there or a page subscribes anew; false once
// the application has ended.
asio::awaitable<bool> next_change(const shell::AppHandle& app, Receiver<StateUpdate>& state_rx,
                                  const Shown& shown, bool closed) {
    using namespace asio::experimental::awaitable_operators;
    if (closed) {
        bool subscribed = co_await app.wait_for_new_listener(kStateUpdateEvent, shown.generation);
        co_return subscribed;
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    if (!shown.json) {
        (void)co_await state_rx.wait_ready(token);
        co_return true;
    }
    // The queue's ready-wait takes nothing, so losing the race loses no update.
    auto woke = co_await (state_rx.wait_ready(token) ||
                          app.wait_for_new_listener(kStateUpdateEvent, shown.generation));
    co_return woke.index() == 0 || std::get<1>(woke);
}

} // namespace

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
    asio::co_spawn(asio::make_strand(handle.executor()),
                   forward_state_updates(handle, std::move(state_rx)), asio::detached);
    return Ok{};
}

asio::awaitable<void> forward_state_updates(shell::AppHandle app, Receiver<StateUpdate> state_rx) {
    Shown shown;
    for (;;) {
        Next next = take(state_rx);
        if (next.update) {
            bool listened = co_await app.wait_for_listener(kStateUpdateEvent);
            if (!listened) {
                co_return;
            }
            show(app, shown, state_update_json(*next.update));
            continue;
        }
        if (shown.json && app.listener_generation(kStateUpdateEvent) > shown.generation) {
            // A page that has subscribed since (after a reload) is shown where things stand.
            show(app, shown, *shown.json);
            continue;
        }
        if (next.closed && !shown.json) {
            co_return; // nothing was ever shown, so nothing needs showing again
        }
        bool go_on = co_await next_change(app, state_rx, shown, next.closed);
        if (!go_on) {
            co_return;
        }
    }
}

} // namespace pl
