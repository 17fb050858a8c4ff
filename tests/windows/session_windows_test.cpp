// A whole session in the Windows build, whose HTTP engine reaches no server: the session's
// coroutine, strand, queues and timers on Windows' Asio, start to end.
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "orchestrator/session.hpp"
#include "scratch_folder.hpp"

namespace pl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(SessionWithoutAnHttpsClient, GoesOfflineTakesOneCommandAndEndsLeavingNothing) {
    test::ScratchFolder scratch;
    asio::thread_pool pool(2);
    auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
    auto [state_tx, state_rx] = make_queue<StateUpdate>(kStateQueueCapacity);

    std::mutex mutex;
    std::vector<std::string> lines;
    std::promise<void> cleaned_up;
    SessionEnvironment environment;
    environment.temp_base = scratch.path();
    environment.diagnostics = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    };
    environment.on_cleaned_up = [&] {
        cleaned_up.set_value();
    };
    auto session =
        asio::co_spawn(asio::make_strand(pool),
                       run_session(Orchestrator{Walkin{}, std::move(cmd_rx), std::move(state_tx)},
                                   std::move(environment)),
                       asio::use_future);

    auto next_state = [&rx = state_rx, &pool]() {
        return asio::co_spawn(pool, rx.receive(), asio::use_future).get();
    };
    const auto connecting = next_state();
    ASSERT_TRUE(connecting.has_value());
    EXPECT_EQ(connecting->status_text, "Connecting…");
    EXPECT_EQ(next_state(), offline_update());

    ASSERT_EQ(cmd_tx.try_send(UiCommand::Cancel), TrySend::Sent);
    ASSERT_EQ(cleaned_up.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next_state(), std::nullopt); // the session dropped its end of the state queue

    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "start failed: network error: no HTTPS client in this build"});
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

} // namespace
} // namespace pl
