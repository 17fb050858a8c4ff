#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_process.hpp"
#include "platform/files.hpp"

namespace pl::agent {

// What a session has put on the machine that must not outlive the process: the running agent
// and its work folder. The session and the process's exit paths share one; whichever comes
// first cleans up, and the other finds nothing left to do.
class Footprint {
public:
    // Holds the exit paths off while a session makes its folder, writes it and starts the
    // agent, so they can never run between a step and its being kept.
    class Hold {
    public:
        explicit Hold(Footprint& owner) : owner_(&owner), lock_(owner.mutex_) {}
        // Only a fully prepared agent is kept: a preparation that failed part-way leaves its
        // folder for the sweep of a later run, like any other failed start.
        void keep(std::filesystem::path workdir, platform::FolderHold workdir_hold,
                  AgentChild agent);

    private:
        Footprint* owner_;
        std::unique_lock<std::mutex> lock_;
    };

    // Nothing once the exit paths have cleaned up: the process is ending, start nothing more.
    std::optional<Hold> hold();

    // The session's end: kill the agent and wait for it, at most `limit`.
    boost::asio::awaitable<void> stop_agent(std::chrono::steady_clock::duration limit);
    // The session's end, after stop_agent; a failure is ignored.
    void remove_workdir();

    // The exit paths: on the calling thread, the agent killed and waited for (at most
    // `limit`), its folder removed. Afterwards nothing more can be kept.
    void clean_up_now(std::chrono::steady_clock::duration limit);

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::optional<std::filesystem::path> workdir_;
    platform::FolderHold workdir_hold_; // until just before the folder's removal
    // Shared, so a wait on it can go on outside the lock while the other side may also act.
    std::shared_ptr<AgentChild> agent_;
};

} // namespace pl::agent
