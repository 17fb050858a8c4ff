// The program's shell hooks: the page command "cancel" and the window-event hook.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/forwarder.hpp"
#include "main/hooks.hpp"
#include "orchestrator/orchestrator.hpp"

namespace pl {
namespace {

// Records what the responder was given: the success flag and the value text.
struct Answer {
    bool ok;
    std::string value;
    bool operator==(const Answer&) const = default;
};

// The sender is shared behind a PoisonableMutex and managed as SharedCommandSender, where the
// cancel handler finds it. The receiver is optional so a test can drop it to act as an ended
// session.
struct Rig {
    Rig() {
        auto [tx, rx] = make_queue<UiCommand>(kCommandQueueCapacity);
        receiver.emplace(std::move(rx));
        sender = std::make_shared<PoisonableMutex<Sender<UiCommand>>>(std::move(tx));
        state.manage<SharedCommandSender>(sender);
    }

    // Calls the handler as the shell does for one page call.
    std::optional<Answer> call(std::string_view name, bool* handled = nullptr) {
        // answer stays empty if the handler never calls the responder, which is how unhandled
        // names show.
        std::optional<Answer> answer;
        shell::Responder responder([&](bool ok, std::string value) { answer = {ok, value}; });
        shell::CommandInvocation invocation{name, "{}", state, responder};
        // cancel's return tells whether the name was handled, separately from what it answered.
        bool known = cancel(invocation);
        if (handled != nullptr) {
            *handled = known;
        }
        return answer;
    }

    // Drains the queue without blocking, stopping at the first empty try_receive.
    std::vector<UiCommand> queued() {
        std::vector<UiCommand> commands;
        while (auto c = receiver->try_receive()) {
            commands.push_back(*c);
        }
        return commands;
    }

    shell::ManagedState state;
    SharedCommandSender sender;
    std::optional<Receiver<UiCommand>> receiver;
};

// A successful resolution carries the JSON text "null".
const Answer kNull{true, "null"};

// Eight of nine calls are queued, so the ninth finds the queue full; it is dropped, yet it still
// resolves with null.
TEST(CancelCommand, NineCallsQueueEightAndAllResolveWithNull) {
    Rig rig;
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(rig.call("cancel"), kNull) << "call " << i;
    }
    EXPECT_EQ(rig.queued(), std::vector<UiCommand>(8, UiCommand::Cancel));
}

TEST(CancelCommand, AfterTheSessionEndedSendsNothingAndStillResolves) {
    Rig rig;
    // With the receiving side gone, the send fails, but the page call must still be answered.
    rig.receiver.reset(); // the session task has ended
    EXPECT_EQ(rig.call("cancel"), kNull);
}

TEST(CancelCommand, PoisonedLockSendsNothingAndStillResolves) {
    Rig rig;
    // The guard is held while an exception unwinds through it, which, as the test name says,
    // poisons the lock for later calls.
    try {
        auto guard = rig.sender->lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(rig.call("cancel"), kNull);
    EXPECT_TRUE(rig.queued().empty());
}

TEST(CancelCommand, OtherNamesAreNotHandled) {
    // Matching is exact: case, a trailing space and other command names are not handled, and no
    // answer is given.
    for (std::string_view name : {"Cancel", "cancel ", "", "plugin:event|listen", "stop"}) {
        Rig rig;
        bool handled = true;
        EXPECT_EQ(rig.call(name, &handled), std::nullopt) << name;
        EXPECT_FALSE(handled) << name;
        EXPECT_TRUE(rig.queued().empty()) << name;
    }
}

// With no sender managed, the name is still handled, but the answer is a failure naming the state
// key and the command.
TEST(CancelCommand, MissingStateIsRejectedNamingKeyAndCommand) {
    shell::ManagedState empty;
    std::optional<Answer> answer;
    shell::Responder responder([&](bool ok, std::string value) { answer = {ok, value}; });
    shell::CommandInvocation invocation{"cancel", "{}", empty, responder};
    EXPECT_TRUE(cancel(invocation));
    EXPECT_EQ(answer, (Answer{false, "state not managed for key 'cmdTx' of command 'cancel'"}));
}

TEST(WindowEventHook, OnlyACloseRequestSendsAndTheCloseGoesAhead) {
    using Kind = shell::WindowEvent::Kind;
    struct Case {
        Kind kind;
        std::vector<UiCommand> sent;
    };
    // Only CloseRequested queues anything (WindowClosed), and no event ever prevents the close.
    for (const Case& c :
         {Case{Kind::CloseRequested, {UiCommand::WindowClosed}}, Case{Kind::Destroyed, {}},
          Case{Kind::Focused, {}}, Case{Kind::Unfocused, {}}}) {
        Rig rig;
        shell::WindowEvent event(c.kind);
        handle_window_event(rig.sender, shell::Window{"main"}, event);
        EXPECT_EQ(rig.queued(), c.sent) << static_cast<int>(c.kind);
        EXPECT_FALSE(event.close_prevented());
    }
}

// Eight cancels fill the queue, so the close request's command is dropped, and the window still
// closes.
TEST(WindowEventHook, CloseRequestWithAFullQueueIsDropped) {
    Rig rig;
    for (int i = 0; i < 8; ++i) {
        (void)rig.call("cancel");
    }
    shell::WindowEvent event(shell::WindowEvent::Kind::CloseRequested);
    handle_window_event(rig.sender, shell::Window{"main"}, event);
    EXPECT_EQ(rig.queued(), std::vector<UiCommand>(8, UiCommand::Cancel));
    EXPECT_FALSE(event.close_prevented());
}

TEST(StateUpdateJson, TheFiveWindowStates) {
    struct Case {
        StateUpdate update;
        std::string json;
    };
    // A missing code is written as null. The keys always come in the order dot, status_text, code,
    // cancel_visible.
    const Case cases[] = {
        {{Dot::Amber, "Connecting\u2026", std::nullopt, true},
         "{\"dot\":\"amber\",\"status_text\":\"Connecting\u2026\",\"code\":null,"
         "\"cancel_visible\":true}"},
        {{Dot::Amber, "Waiting for technician\u2026", "482-913", true},
         "{\"dot\":\"amber\",\"status_text\":\"Waiting for technician\u2026\",\"code\":"
         "\"482-913\",\"cancel_visible\":true}"},
        {{Dot::Green, "Connected \u2014 your technician can see your screen", "482-913", true},
         "{\"dot\":\"green\",\"status_text\":\"Connected \u2014 your technician can see your "
         "screen\",\"code\":\"482-913\",\"cancel_visible\":true}"},
        {{Dot::Red, "Couldn't reach Pelloran servers. Please call us on 0800-XXX-XXXX.",
          std::nullopt, true},
         "{\"dot\":\"red\",\"status_text\":\"Couldn't reach Pelloran servers. Please call us on "
         "0800-XXX-XXXX.\",\"code\":null,\"cancel_visible\":true}"},
        {{Dot::Grey, "Session ended", std::nullopt, false},
         "{\"dot\":\"grey\",\"status_text\":\"Session ended\",\"code\":null,"
         "\"cancel_visible\":false}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state_update_json(c.update), c.json);
    }
}

TEST(StateUpdateJson, TheTwoExamplesVerbatim) {
    EXPECT_EQ(state_update_json({Dot::Amber, "Connecting…", std::nullopt, true}),
              R"({"dot":"amber","status_text":"Connecting…","code":null,"cancel_visible":true})");
    EXPECT_EQ(state_update_json({Dot::Grey, "Session ended", std::nullopt, false}),
              R"({"dot":"grey","status_text":"Session ended","code":null,"cancel_visible":false})");
}

TEST(StateUpdateJson, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(
        state_update_json({Dot::Red, "a\"b\\c\n\t\x01<b>", "", false}),
        R"({"dot":"red","status_text":"a\"b\\c\n\t\u0001<b>","code":"","cancel_visible":false})");
}

} // namespace
} // namespace pl
