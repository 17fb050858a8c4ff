#include "agent/footprint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/workdir.hpp"

namespace pl::agent {
namespace asio = boost::asio;

void Footprint::Hold::keep(std::filesystem::path workdir, platform::FolderHold workdir_hold,
                           AgentChild agent) {
    owner_->workdir_ = std::move(workdir);
    owner_->workdir_hold_ = std::move(workdir_hold);
    owner_->agent_ = std::make_shared<AgentChild>(std::move(agent));
}

std::optional<Footprint::Hold> Footprint::hold() {
    Hold hold(*this);
    if (closed_) {
        return std::nullopt;
    }
    return hold;
}

asio::awaitable<void> Footprint::stop_agent(std::chrono::steady_clock::duration limit) {
    std::shared_ptr<AgentChild> agent;
    {
        std::lock_guard lock(mutex_);
        agent = agent_;
    }
    if (!agent) {
        co_return;
    }
    (void)agent->terminate();
    (void)co_await wait_for_exit(*agent, limit);
    std::lock_guard lock(mutex_);
    if (agent_ == agent) {
        agent_.reset();
    }
}

void Footprint::remove_workdir() {
    std::lock_guard lock(mutex_);
    if (workdir_) {
        workdir_hold_.release(); // on Windows it would stand in the removal's way
        (void)agent::remove_workdir(*workdir_);
        workdir_.reset();
    }
}

void Footprint::clean_up_now(std::chrono::steady_clock::duration limit) {
    {
        // Waits for a preparation under way; from here on nothing more can be kept.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // A run time of our own on this thread: the program's may be busy or stuck.
    asio::io_context io;
    asio::co_spawn(io, stop_agent(limit), asio::detached);
    io.run();
    remove_workdir();
}

} // namespace pl::agent
