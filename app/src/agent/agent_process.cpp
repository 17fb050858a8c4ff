#include "agent/agent_process.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/workdir.hpp"
#include "platform/files.hpp"

namespace pl::agent {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The timer's handler cancels the exit wait, rather than `||` racing the two: Windows'
// object_handle ignores per-operation cancellation. Both handlers and this coroutine run on
// one strand, and the handler reaches the waiter only while it still exists.
asio::awaitable<bool> wait_on_strand(platform::ChildProcess& child,
                                     std::chrono::steady_clock::duration limit) {
    auto strand = co_await asio::this_coro::executor;
    auto waiter = child.exit_waiter(strand);
    if (!waiter) {
        co_return false;
    }
    auto exit_wait = std::make_shared<platform::ExitWaiter>(std::move(waiter).value());
    asio::steady_timer deadline(strand, limit);
    deadline.async_wait([weak = std::weak_ptr<platform::ExitWaiter>(exit_wait)](
                            const boost::system::error_code& ec) {
        if (auto target = weak.lock(); target && !ec) {
            target->cancel();
        }
    });
    std::error_code wait_error = co_await exit_wait->wait();
    deadline.cancel();
    co_return !wait_error;
}

} // namespace

Expected<AgentChild, AgentError> spawn_agent(const fs::path& workdir) {
    std::error_code ec;
    // The start changes folder before it runs the program, so the path must not be relative.
    fs::path folder = fs::absolute(workdir, ec);
    if (ec) {
        return fail(AgentError{AgentError::Spawn{ec}});
    }
    // Anything of ours still buffered must not end up after, or inside, the agent's start.
    std::fflush(nullptr);
    const std::string args[] = {"run"};
    auto child =
        platform::spawn_silenced(folder / platform::path_from_utf8(kAgentFileName), args, folder);
    if (!child) {
        return fail(AgentError{AgentError::Spawn{child.error()}});
    }
    return std::move(child).value();
}

asio::awaitable<void> stop_agent(AgentChild child, std::chrono::steady_clock::duration limit) {
    (void)child.terminate();
    (void)co_await wait_for_exit(child, limit);
}

asio::awaitable<bool> wait_for_exit(platform::ChildProcess& child,
                                    std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, wait_on_strand(child, limit), asio::use_awaitable);
}

} // namespace pl::agent
