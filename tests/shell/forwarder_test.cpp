// The page forwarder on the shell's own run time, with a listener inside the program.
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "main/forwarder.hpp"
#include "shell/shell.hpp"

namespace pl {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh shell app and a 16-slot state queue, while one virtual desktop serves the
// whole suite.
class Forwarder : public ::testing::Test {
protected:
    // Points GTK at the virtual display and turns off the session bus before any app is built.
    static void SetUpTestSuite() {
        desktop_ = new test::VirtualDesktop(false);
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(desktop_->ready());
        auto context = shell::build_app_context(shell::PAGE_ASSETS);
        ASSERT_TRUE(context);
        auto app = shell::Builder().build(std::move(context).value());
        ASSERT_TRUE(app) << app.error().text();
        app_.emplace(std::move(app).value());
        auto [tx, rx] = make_queue<StateUpdate>(16);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }

    // Runs the forwarder as a coroutine on the shell's executor. Its completion, whether normal or
    // by exception, fulfils ended_.
    void start_forwarder() {
        shell::AppHandle handle = app_->handle();
        boost::asio::co_spawn(handle.executor(), forward_state_updates(handle, std::move(*rx_)),
                              [this](std::exception_ptr) { ended_.set_value(); });
    }

    void listen() {
        // The mutex guards events_, because events() reads it from the test's thread while the
        // listener appends to it.
        app_->handle().listen(kStateUpdateEvent, [this](const shell::Event& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event.payload);
        });
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // A promise yields its future only once, so each test may call this at most once.
    bool ended(std::chrono::milliseconds limit) {
        return ended_.get_future().wait_for(limit) == std::future_status::ready;
    }

    static inline test::VirtualDesktop* desktop_ = nullptr;
    std::optional<shell::App> app_;
    std::optional<Sender<StateUpdate>> tx_;
    std::optional<Receiver<StateUpdate>> rx_;
    std::promise<void> ended_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// The states of one session, from connecting to ended; only the last has its final field false.
const std::vector<StateUpdate> kFiveStates = {
    {Dot::Amber, "Connecting\u2026", std::nullopt, true},
    {Dot::Amber, "Waiting for technician\u2026", "482-913", true},
    {Dot::Green, "Connected \u2014 your technician can see your screen", "482-913", true},
    {Dot::Red, "Couldn't reach Pelloran servers. Please call us on 0800-XXX-XXXX.", std::nullopt,
     true},
    {Dot::Grey, "Session ended", std::nullopt, false},
};

// Serializes with state_update_json, the form the listener receives, so events compare as exact
// strings.
std::vector<std::string> as_json(const std::vector<StateUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        out.push_back(state_update_json(u));
    }
    return out;
}

TEST_F(Forwarder, EachUpdateIsOneEventInOrderAndTheForwarderEndsWithTheQueue) {
    listen();
    start_forwarder();
    for (const auto& update : kFiveStates) {
        ASSERT_EQ(tx_->try_send(update), TrySend::Sent);
    }
    // Dropping the only sender closes the queue; the forwarder drains the five updates and then
    // ends.
    tx_.reset(); // the session task has ended
    ASSERT_TRUE(ended(10s));
    EXPECT_EQ(events(), as_json(kFiveStates));
}

TEST_F(Forwarder, UpdatesSentBeforeAnyoneListensReachTheFirstListenerOnce) {
    ASSERT_EQ(tx_->try_send(kFiveStates[0]), TrySend::Sent);
    ASSERT_EQ(tx_->try_send(kFiveStates[1]), TrySend::Sent);
    start_forwarder();
    // Gives the forwarder time to take the first two updates while no listener exists. They must
    // still reach the first listener, once each.
    std::this_thread::sleep_for(300ms); // the forwarder is waiting, not dropping
    listen();
    ASSERT_EQ(tx_->try_send(kFiveStates[2]), TrySend::Sent);
    tx_.reset();
    ASSERT_TRUE(ended(10s));
    EXPECT_EQ(events(), as_json({kFiveStates[0], kFiveStates[1], kFiveStates[2]}));
}

TEST_F(Forwarder, StartHookForwardsOnTheShellsRunTime) {
    listen();
    shell::AppHandle handle = app_->handle();
    // The same start hook the bridge probe's setup uses, called here directly with the app's
    // handle.
    auto started = start_state_forwarder(handle, std::move(*rx_));
    ASSERT_TRUE(started);
    ASSERT_EQ(tx_->try_send(kFiveStates[4]), TrySend::Sent);
    EXPECT_TRUE(test::eventually([&] { return events().size() == 1; }, 10s));
    EXPECT_EQ(events(), as_json({kFiveStates[4]}));
}

TEST_F(Forwarder, EmitDeliversOnlyValidNamesWithJsonPayloads) {
    listen();
    shell::AppHandle handle = app_->handle();
    struct Case {
        std::string event;
        std::string payload;
        bool delivered;
    };
    // Payloads that are not JSON or are empty, and names that are empty or contain a space, make
    // emit return no value and reach no listener.
    for (const Case& c :
         {Case{kStateUpdateEvent, "{\"a\":[1,null]}", true},
          Case{kStateUpdateEvent, "1});alert(1", false}, Case{kStateUpdateEvent, "", false},
          Case{"state update", "{}", false}, Case{"", "{}", false}}) {
        std::size_t before = events().size();
        EXPECT_EQ(handle.emit(c.event, c.payload).has_value(), c.delivered) << c.payload;
        EXPECT_EQ(events().size(), before + (c.delivered ? 1 : 0)) << c.payload;
    }
}

} // namespace
} // namespace pl
