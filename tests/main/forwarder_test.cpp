// The page forwarder on the shell's own run time, with listeners inside the program.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "main/forwarder.hpp"
#include "shell/shell.hpp"

namespace pl {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh shell application and a 16-slot StateUpdate queue, while one virtual
// desktop is shared by the whole suite. The forwarder runs on a strand of the application's
// executor, and its completion sets ended_, so TearDown and end_application can wait for it.
class Forwarder : public ::testing::Test {
protected:
    // DISPLAY is set here, before SetUp builds any application, so every window in the suite opens
    // on the virtual desktop.
    static void SetUpTestSuite() {
        desktop_ = new test::VirtualDesktop(false);
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    // rx_ stays here until start_forwarder moves it into the forwarder; tests that never start one
    // simply let it drop.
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

    // The forwarder lives as long as the application: end both, then wait for it, so it
    // never outlives what its listeners write to.
    void TearDown() override {
        // The sending side is closed first, then the application is destroyed. Only a forwarder
        // that was actually spawned is waited for, within 10 s.
        tx_.reset();
        app_.reset();
        if (started_) {
            EXPECT_TRUE(ended(10s)) << "the forwarder outlived the application";
        }
    }

    // The completion handler ignores the exception pointer, so ended_ is set whether the coroutine
    // returns or throws. rx_ is moved out, so this can run only once per test.
    void start_forwarder() {
        shell::AppHandle handle = app_->handle();
        started_ = true;
        boost::asio::co_spawn(boost::asio::make_strand(handle.executor()),
                              forward_state_updates(handle, std::move(*rx_)),
                              [this](std::exception_ptr) { ended_.set_value(); });
    }

    // A listener of its own each call; the first is number 0.
    std::size_t listen() {
        // The slot is added under the lock before the listener is registered, so a callback that
        // fires at once already finds its vector. The deque keeps earlier vectors in place as new
        // ones are added.
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = listeners_.size();
            listeners_.emplace_back();
        }
        app_->handle().listen(kStateUpdateEvent, [this, index](const shell::Event& event) {
            std::lock_guard lock(mutex_);
            listeners_[index].push_back(event.payload);
        });
        return index;
    }

    // Returns a copy taken under the lock; an index with no listener gives an empty list instead
    // of failing.
    std::vector<std::string> events(std::size_t listener = 0) {
        std::lock_guard lock(mutex_);
        return listener < listeners_.size() ? listeners_[listener] : std::vector<std::string>{};
    }

    // Returns false if the forwarder is still running after limit; it never blocks longer than
    // that.
    bool ended(std::chrono::milliseconds limit) {
        return ended_future_.wait_for(limit) == std::future_status::ready;
    }

    // Ends the application, and with it the forwarder, which has nothing left to emit then.
    bool end_application() {
        // Destroying the application is what ends the forwarder; closing the queue alone does not,
        // as the first test checks.
        app_.reset();
        return ended(10s);
    }

    static inline test::VirtualDesktop* desktop_ = nullptr;
    std::optional<shell::App> app_;
    std::optional<Sender<StateUpdate>> tx_;
    std::optional<Receiver<StateUpdate>> rx_;
    bool started_ = false;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
    std::mutex mutex_;
    std::deque<std::vector<std::string>> listeners_; // stable while others are added
};

// Each state holds a dot colour, a status text, an optional code and whether cancel is visible.
const std::vector<StateUpdate> kFiveStates = {
    {Dot::Amber, "Connecting\u2026", std::nullopt, true},
    {Dot::Amber, "Waiting for technician\u2026", "482-913", true},
    {Dot::Green, "Connected \u2014 your technician can see your screen", "482-913", true},
    {Dot::Red, "Couldn't reach Pelloran servers. Please call us on 0800-XXX-XXXX.", std::nullopt,
     true},
    {Dot::Grey, "Session ended", std::nullopt, false},
};

// Expected payloads are built with the same serializer, so events are compared as exact strings.
std::vector<std::string> as_json(const std::vector<StateUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        out.push_back(state_update_json(u));
    }
    return out;
}

// After the queue closes, the forwarder must still be alive 200 ms later, so it can re-send the
// last state to a page that reloads.
TEST_F(Forwarder, EachUpdateIsOneEventInOrderAndTheForwarderEndsWithTheApplication) {
    listen();
    start_forwarder();
    for (const auto& update : kFiveStates) {
        ASSERT_EQ(tx_->try_send(update), TrySend::Sent);
    }
    tx_.reset(); // the session task has ended
    ASSERT_TRUE(test::eventually([&] { return events().size() >= kFiveStates.size(); }, 10s));
    EXPECT_FALSE(ended(200ms)) << "ended with the queue: a reloaded page would be left behind";
    ASSERT_TRUE(end_application());
    EXPECT_EQ(events(), as_json(kFiveStates));
}

TEST_F(Forwarder, UpdatesSentBeforeAnyoneListensReachTheFirstListenerOnce) {
    ASSERT_EQ(tx_->try_send(kFiveStates[0]), TrySend::Sent);
    ASSERT_EQ(tx_->try_send(kFiveStates[1]), TrySend::Sent);
    start_forwarder();
    // The two updates sent before anyone listens are held, not dropped; the first listener then
    // receives each of them exactly once, with no extra copy of the latest.
    std::this_thread::sleep_for(300ms); // the forwarder is waiting, not dropping
    listen();
    ASSERT_EQ(tx_->try_send(kFiveStates[2]), TrySend::Sent);
    tx_.reset();
    ASSERT_TRUE(test::eventually([&] { return events().size() >= 3; }, 10s));
    ASSERT_TRUE(end_application());
    EXPECT_EQ(events(), as_json({kFiveStates[0], kFiveStates[1], kFiveStates[2]}));
}

// What a reloaded page does: it subscribes again, later than the updates it needs to see.
TEST_F(Forwarder, ALaterListenerIsSentTheLastUpdateAgainAlsoOnceTheQueueHasClosed) {
    // Trace: first sees 0,1. second subscribes and gets 1 again, which first also sees. Then 2 and
    // 4 go out, and the queue closes. third gets 4 again, seen by all. So first has 0,1,1,2,4,4,
    // second has 1,2,4,4, and third has 4.
    std::size_t first = listen();
    start_forwarder();
    ASSERT_EQ(tx_->try_send(kFiveStates[0]), TrySend::Sent);
    ASSERT_EQ(tx_->try_send(kFiveStates[1]), TrySend::Sent);
    ASSERT_TRUE(test::eventually([&] { return events(first).size() == 2; }, 10s));

    std::size_t second = listen();
    ASSERT_TRUE(test::eventually([&] { return events(second).size() == 1; }, 10s));
    ASSERT_EQ(tx_->try_send(kFiveStates[2]), TrySend::Sent);
    ASSERT_EQ(tx_->try_send(kFiveStates[4]), TrySend::Sent);
    tx_.reset();
    ASSERT_TRUE(test::eventually([&] { return events(second).size() == 3; }, 10s));

    std::size_t third = listen(); // the session is over, the window still open
    ASSERT_TRUE(test::eventually([&] { return events(third).size() == 1; }, 10s));
    ASSERT_TRUE(end_application());

    // A re-sent state reaches every listener; the others just see it twice in a row.
    EXPECT_EQ(events(first), as_json({kFiveStates[0], kFiveStates[1], kFiveStates[1],
                                      kFiveStates[2], kFiveStates[4], kFiveStates[4]}));
    EXPECT_EQ(events(second),
              as_json({kFiveStates[1], kFiveStates[2], kFiveStates[4], kFiveStates[4]}));
    EXPECT_EQ(events(third), as_json({kFiveStates[4]}));
}

// Subscriptions racing the updates: each update still comes once, in order, and only the
// latest is ever sent again, so the first listener's events without repeats are the updates.
TEST_F(Forwarder, UpdatesRacingNewListenersAreNeitherLostNorReordered) {
    // A new listener after each of 12 sends races the forwarder. Re-sends only ever repeat the
    // update just before them, so std::unique, which drops adjacent duplicates, recovers the sent
    // sequence.
    std::size_t first = listen();
    start_forwarder();
    std::vector<StateUpdate> sent;
    for (int i = 0; i < 12; ++i) {
        sent.push_back({Dot::Amber, "update " + std::to_string(i), std::nullopt, true});
        ASSERT_EQ(tx_->try_send(sent.back()), TrySend::Sent);
        listen();
    }
    tx_.reset();
    ASSERT_TRUE(test::eventually(
        [&] { return !events(first).empty() && events(first).back() == as_json(sent).back(); },
        10s));
    ASSERT_TRUE(end_application());
    std::vector<std::string> seen = events(first);
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, as_json(sent));
}

// No end_application here; TearDown closes the queue and the application instead.
TEST_F(Forwarder, StartHookForwardsOnTheShellsRunTime) {
    listen();
    shell::AppHandle handle = app_->handle();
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
    // A JSON payload under the state event name is delivered. A payload that is not JSON, an empty
    // payload, a name with a space and an empty name are all refused.
    for (const Case& c :
         {Case{kStateUpdateEvent, "{\"a\":[1,null]}", true},
          Case{kStateUpdateEvent, "1});alert(1", false}, Case{kStateUpdateEvent, "", false},
          Case{"state update", "{}", false}, Case{"", "{}", false}}) {
        // Counting before and after checks each case in isolation; the count is read straight
        // after emit, with no waiting.
        std::size_t before = events().size();
        EXPECT_EQ(handle.emit(c.event, c.payload).has_value(), c.delivered) << c.payload;
        EXPECT_EQ(events().size(), before + (c.delivered ? 1 : 0)) << c.payload;
    }
}

} // namespace
} // namespace pl
