#include "main/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/footprint.hpp"
#include "main/context_thread.hpp"
#include "main/forwarder.hpp"
#include "main/hooks.hpp"
#include "main/session_cleanup.hpp"
#include "main/startup_faults.hpp"
#include "orchestrator/session.hpp"
#include "platform/console.hpp"
#include "shell/shell.hpp"

namespace pl {
namespace {

namespace asio = boost::asio;
using platform::Stream;

constexpr int kStartupFailed = 101;
// The session is one task on a strand: two workers keep the run time multi-threaded without
// the pool's default of two idle threads per core.
constexpr std::size_t kRunTimeThreads = 2;
// A closed window waits this long at most for the session's own end: the end request's
// bound (3 s), then the agent's stop and the folder's removal. After it, or if the session is
// still stuck in a heartbeat, the exit stops the agent and removes the folder itself.
constexpr std::chrono::seconds kCloseWait{4};

void say(const std::string& line) {
    platform::write_line(Stream::Err, line);
}

// Ends the process at once, without unwinding: the session's threads may be anywhere, and
// static destructors must not run under them. Nothing the session started is left behind.
[[noreturn]] void end_process(int status, agent::Footprint* footprint) {
    if (footprint != nullptr) {
        footprint->clean_up_now(agent::kStopWait);
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

std::unique_ptr<asio::thread_pool> make_run_time(std::string& failure) {
    try {
        return std::make_unique<asio::thread_pool>(kRunTimeThreads);
    } catch (const std::exception& error) {
        failure = error.what();
        return nullptr;
    }
}

Expected<shell::AppContext, std::string> build_context(const StartupFaults& faults) {
    if (faults.configuration_throws) {
        throw std::runtime_error("configuration fault for a test");
    }
    if (faults.configuration_fails) {
        return fail(std::string("configuration fault for a test"));
    }
    auto built = shell::build_app_context(shell::PAGE_ASSETS);
    if (!built) {
        return fail(built.error().text());
    }
    return std::move(built).value();
}

// On a thread of its own so the recursive build gets a known 8 MiB stack, whatever the main
// thread was given (1 MiB on Windows). Nothing when the thread could not start or the build
// failed; both are reported.
std::optional<shell::AppContext> build_context_on_own_thread() {
    StartupFaults faults = startup_faults();
    std::this_thread::sleep_for(faults.slow_configuration);
    std::optional<shell::AppContext> context;
    auto ran = run_on_own_thread(context_thread_stack(faults), [&] {
        auto built = build_context(faults);
        if (!built) {
            say("building the shell configuration failed: " + built.error());
            return;
        }
        context.emplace(std::move(built).value());
    });
    if (!ran) {
        say(ran.error().text());
        if (ran.error().kind == ThreadFailure::Kind::NotStarted) {
            return std::nullopt;
        }
    }
    if (!context) {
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

void start_program(const SessionMode& mode) {
    shell::prepare_web_view(); // while this is the only thread
    // The program's run time, never shut down.
    std::string failure;
    std::unique_ptr<asio::thread_pool> run_time = make_run_time(failure);
    if (!run_time) {
        say("failed to create the asynchronous run time: " + failure);
        end_process(kStartupFailed, nullptr);
    }

    // Both queues; the held copy keeps the command queue open for the session.
    auto [cmd_tx, cmd_rx] = make_queue<UiCommand>(kCommandQueueCapacity);
    auto [state_tx, state_rx] = make_queue<StateUpdate>(kStateQueueCapacity);
    Sender<UiCommand> held_cmd_tx = cmd_tx;

    // The session runs from here on, in parallel; nothing awaits it. What it puts on the
    // machine is kept where every way out of the process can reach it.
    auto footprint = std::make_shared<agent::Footprint>();
    auto cleanup = std::make_shared<SessionCleanup>();
    SessionEnvironment environment;
    environment.footprint = footprint;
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

    std::optional<shell::AppContext> context = build_context_on_own_thread();
    if (!context) {
        end_process(kStartupFailed, footprint.get());
    }

    auto app = std::move(builder).build(std::move(*context));
    if (!app) {
        say("building the window shell failed: " + app.error().text());
        end_process(kStartupFailed, footprint.get());
    }

    // Never returns. Once the windows are gone (closed, closed at the system's request, or
    // lost with the display) the session gets its bounded chance to tell the server, stop the
    // agent and remove its folder; whatever it has not done by then, the exit does before the
    // process ends.
    app->run([cleanup, footprint](shell::ExitRequest& exit) {
        if (exit.orderly()) {
            (void)cleanup->wait_for(kCloseWait);
        }
        footprint->clean_up_now(agent::kStopWait);
    });
}

} // namespace pl
