#include "main/startup.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "main/context_thread.hpp"
#include "main/forwarder.hpp"
#include "main/hooks.hpp"
#include "main/session_cleanup.hpp"
#include "orchestrator/session.hpp"
#include "platform/console.hpp"
#include "shell/shell.hpp"

namespace pl {
namespace {

namespace asio = boost::asio;
using platform::Stream;

constexpr int kStartupFailed = 101;
// Closing the window waits this long at most for the end request, the agent stop and the
// folder removal; the HTTP time-outs bound the session's side.
constexpr std::chrono::seconds kCleanupWait{10};

void say(const std::string& line) {
    platform::write_line(Stream::Err, line);
}

std::unique_ptr<asio::thread_pool> make_run_time(std::string& failure) {
    try {
        return std::make_unique<asio::thread_pool>();
    } catch (const std::exception& error) {
        failure = error.what();
        return nullptr;
    }
}

// Nothing when the thread could not start or the build failed; both are reported.
std::optional<shell::AppContext> build_context_on_own_thread() {
    std::optional<shell::AppContext> context;
    bool build_failed = false;
    auto started = run_on_own_thread(kContextThreadStack, [&] {
        auto built = shell::build_app_context(shell::PAGE_ASSETS);
        if (!built) {
            say("building the shell configuration failed: " + built.error().text());
            build_failed = true;
            return;
        }
        context.emplace(std::move(built).value());
    });
    if (!started) {
        say(started.error().text());
    } else if (build_failed) {
        say("creating the shell's generated configuration failed");
    }
    return context;
}

shell::SetupHook forwarder_hook(Receiver<StateUpdate> state_rx) {
    auto held = std::make_shared<std::optional<Receiver<StateUpdate>>>(std::move(state_rx));
    return [held](shell::AppHandle& app) -> Expected<Ok, std::string> {
        if (!*held) {
            return Ok{}; // called once; nothing is left to hand over
        }
        Receiver<StateUpdate> rx = std::move(**held);
        held->reset();
        return start_state_forwarder(app, std::move(rx));
    };
}

} // namespace

int start_program(const SessionMode& mode) {
    // The program's run time, never shut down.
    std::string failure;
    std::unique_ptr<asio::thread_pool> run_time = make_run_time(failure);
    if (!run_time) {
        say("failed to create the asynchronous run time: " + failure);
        return kStartupFailed;
    }

    // Both queues; the held copy keeps the command queue open for the session.
    auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
    auto [state_tx, state_rx] = make_queue<StateUpdate>(kStateQueueCapacity);
    Sender<UiCommand> held_cmd_tx = cmd_tx;

    // The session runs from here on, in parallel; nothing awaits it.
    auto cleanup = std::make_shared<SessionCleanup>();
    SessionEnvironment environment;
    environment.on_cleaned_up = [cleanup] {
        cleanup->notify();
    };
    asio::co_spawn(asio::make_strand(*run_time),
                   run_session(Orchestrator{mode, std::move(cmd_rx), std::move(state_tx)},
                               std::move(environment)),
                   asio::detached);

    // The hooks' sender: the managed state holds one reference, the window hook the other.
    auto shared = std::make_shared<PoisonableMutex<Sender<UiCommand>>>(std::move(cmd_tx));
    SharedCommandSender for_window_hook = shared;

    // The shell, in registration order: state, command handler, start-up hook, window hook.
    shell::Builder builder;
    (void)builder.manage<SharedCommandSender>(std::move(shared)); // the only registration
    builder.invoke_handler(&cancel);
    builder.setup(forwarder_hook(std::move(state_rx)));
    builder.on_window_event(
        [for_window_hook](const shell::Window& window, shell::WindowEvent& event) {
            handle_window_event(for_window_hook, window, event);
        });

    // The configuration is built on a thread with a large stack.
    std::optional<shell::AppContext> context = build_context_on_own_thread();
    if (!context) {
        return kStartupFailed;
    }

    auto app = std::move(builder).build(std::move(*context));
    if (!app) {
        say("building the window shell failed: " + app.error().text());
        return kStartupFailed;
    }

    // Never returns. After the last window is gone the process ends with status 0 once the
    // session has told the server, stopped the agent and removed its folder, or after the bound.
    app->run([cleanup](shell::ExitRequest&) { (void)cleanup->wait_for(kCleanupWait); });
}

} // namespace pl
