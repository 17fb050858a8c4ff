/*
 * Tests for the bounded queue from make_queue, which returns a sender and a receiver. They cover
 * FIFO order and capacity through try_send and try_receive, and waiting send and receive as
 * coroutines. They also check closing: for the receiver once every sender is gone and the queue is
 * drained, and for senders once the receiver is gone. The last tests cover wait_ready when it
 * loses a select, and delivery across threads.
 */
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/queue.hpp"
#include "run_coroutine.hpp"

namespace pl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Queue, KeepsOrderAndCapacity) {
    auto [tx, rx] = make_queue<int>(3);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Sent);
    // With capacity 3 and nothing taken, the fourth item is Full; taking 1 makes room for 5, so
    // items come out in the order 1, 2, 3, 5.
    EXPECT_EQ(tx.try_send(4), TrySend::Full);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(tx.try_send(5), TrySend::Sent);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_EQ(rx.try_receive(), 5);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Queue, ClosesForTheReceiverOnlyWhenEverySenderIsGoneAndItemsAreTaken) {
    auto [tx, rx] = make_queue<int>(4);
    std::vector<std::optional<int>> got;
    {
        // Two senders share one queue, and moving tx into `gone` drops the second one at the end
        // of this block.
        auto copy = tx;
        EXPECT_EQ(tx.try_send(1), TrySend::Sent);
        EXPECT_EQ(copy.try_send(2), TrySend::Sent);
        auto gone = std::move(tx);
    }
    EXPECT_TRUE(rx.ready());
    test::run_to_completion([&, &r = rx]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            got.push_back(co_await r.receive());
        }
    });
    // Items already queued are still delivered after every sender is gone; only the receive after
    // them gives nullopt.
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Queue, LastSenderLeavingWakesAWaitingReceiver) {
    auto [tx, rx] = make_queue<int>(1);
    std::optional<std::optional<int>> got;
    asio::io_context io;
    asio::co_spawn(
        io, [&, &r = rx]() -> asio::awaitable<void> { got = co_await r.receive(); },
        asio::detached);
    // Gives the receive time to suspend on the empty queue before the last sender goes.
    io.run_for(20ms);
    EXPECT_FALSE(got.has_value());
    { auto gone = std::move(tx); }
    // Readies the context to run again after run_for has returned.
    io.restart();
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
}

TEST(Queue, ClosesForSendersWhenTheReceiverIsGone) {
    auto [tx, rx] = make_queue<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    std::optional<bool> blocked_send;
    asio::io_context io;
    asio::co_spawn(
        io, [&, &t = tx]() -> asio::awaitable<void> { blocked_send = co_await t.send(2); },
        asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(blocked_send.has_value()); // full: the send waits
    { auto gone = std::move(rx); }
    io.restart();
    io.run();
    // Dropping the receiver wakes the send that was waiting on a full queue with false, and later
    // sends report Closed.
    EXPECT_EQ(blocked_send, false);
    EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

TEST(Queue, WaitingSendCompletesOnceThereIsRoom) {
    auto [tx, rx] = make_queue<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    std::optional<bool> sent;
    asio::io_context io;
    asio::co_spawn(
        io, [&, &t = tx]() -> asio::awaitable<void> { sent = co_await t.send(2); }, asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(sent.has_value());
    // Taking an item makes room, so the waiting send completes with true and its item follows.
    EXPECT_EQ(rx.try_receive(), 1);
    io.restart();
    io.run();
    EXPECT_EQ(sent, true);
    EXPECT_EQ(rx.try_receive(), 2);
}

// A select that gives up the readiness wait must lose nothing, and the queue must still
// accept items right after (a fault of Asio's experimental channels).
TEST(Queue, ReadinessWaitThatLosesASelectTakesNothing) {
    // The queue stays empty, so the 5 ms timer wins each of the three selects and the losing
    // wait_ready is cancelled. The queue must still accept and keep an item afterwards.
    auto [tx, rx] = make_queue<int>(2);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    int timer_wins = 0;
    asio::co_spawn(
        strand,
        [&, &r = rx]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 3; ++i) {
                timer.expires_after(5ms);
                // Index 1 of the variant is the timer's branch.
                auto winner = co_await (r.wait_ready() || timer.async_wait(asio::use_awaitable));
                timer_wins += winner.index() == 1 ? 1 : 0;
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(timer_wins, 3);
    EXPECT_EQ(tx.try_send(7), TrySend::Sent);
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_receive(), 7);
}

TEST(Queue, ReadinessWaitWakesForAnItemFromAnotherThreadAndLeavesIt) {
    auto [tx, rx] = make_queue<int>(8);
    asio::thread_pool pool(2);
    std::promise<std::optional<int>> seen;
    asio::co_spawn(
        asio::make_strand(pool),
        [&, &r = rx]() -> asio::awaitable<void> {
            // The 10 s timer only bounds the wait in case wait_ready never completes.
            asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
            co_await (r.wait_ready() || timer.async_wait(asio::use_awaitable));
            // wait_ready leaves the item in the queue, so try_receive still gets 42.
            seen.set_value(r.try_receive());
        },
        asio::detached);
    std::this_thread::sleep_for(20ms);
    std::thread([&t = tx] { EXPECT_EQ(t.try_send(42), TrySend::Sent); }).join();
    EXPECT_EQ(seen.get_future().get(), 42);
    pool.join();
}

// Four senders each send 250 values t*1000+i, which are 1000 distinct numbers; capacity 4 forces
// senders to wait. A failed insert would mean an item was delivered twice.
TEST(Queue, ManySendersOnManyThreadsDeliverEveryItemOnce) {
    auto [tx, rx] = make_queue<int>(4);
    asio::thread_pool pool(4);
    std::set<int> received;
    std::promise<void> done;
    asio::co_spawn(
        asio::make_strand(pool),
        [&, &r = rx]() -> asio::awaitable<void> {
            for (;;) {
                std::optional<int> item = co_await r.receive();
                if (!item) {
                    break;
                }
                EXPECT_TRUE(received.insert(*item).second);
            }
            done.set_value();
        },
        asio::detached);
    for (int t = 0; t < 4; ++t) {
        asio::co_spawn(
            asio::make_strand(pool),
            [t, sender = tx]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < 250; ++i) {
                    co_await sender.send(t * 1000 + i);
                }
            },
            asio::detached);
    }
    { auto gone = std::move(tx); }
    done.get_future().get();
    pool.join();
    // All 1000 values arrived, each exactly once.
    EXPECT_EQ(received.size(), 1000U);
}

} // namespace
} // namespace pl
