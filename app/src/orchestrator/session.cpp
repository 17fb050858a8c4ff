#include "orchestrator/session.hpp"

#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent_process.hpp"
#include "agent/workdir.hpp"
#include "orchestrator/session_phase.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"

namespace pl {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kConnecting[] = "Connecting\u2026";
constexpr char kWaiting[] = "Waiting for technician\u2026";
constexpr char kConnected[] = "Connected \u2014 your technician can see your screen";
constexpr char kOffline[] = "Couldn't reach Pelloran servers. Please call us on 0800-XXX-XXXX.";
constexpr char kEnded[] = "Session ended";
constexpr unsigned kNetworkFailuresToGiveUp = 3;

Clock::duration scaled(std::chrono::milliseconds d, double scale) {
    return std::chrono::duration_cast<Clock::duration>(d * scale);
}

StateUpdate connecting() {
    return {Dot::Amber, kConnecting, std::nullopt, true};
}
StateUpdate waiting(const std::string& code) {
    return {Dot::Amber, kWaiting, code, true};
}
StateUpdate connected(const std::string& code) {
    return {Dot::Green, kConnected, code, true};
}
StateUpdate ended() {
    return {Dot::Grey, kEnded, std::nullopt, false};
}

// The state of one running session; each step of the session is one member.
class Session {
public:
    Session(Orchestrator orchestrator, SessionEnvironment environment)
        : o_(std::move(orchestrator)), env_(std::move(environment)) {
        if (!env_.diagnostics) {
            env_.diagnostics = [](std::string_view line) {
                platform::write_line(platform::Stream::Err, line);
            };
        }
        if (!env_.footprint) {
            env_.footprint = std::make_shared<agent::Footprint>();
        }
    }

    asio::awaitable<void> run() {
        co_await show(connecting());
        api::ApiClient api(env_.api);
        auto started = co_await api.start(o_.mode);
        if (!started) {
            co_return co_await give_up("start failed: " + started.error().text());
        }
        start_ = std::move(started).value();
        // The customer may have said no while the start was under way: then nothing is
        // prepared, above all no agent started, and the server is told the session is over.
        if (o_.cmd_rx.try_receive()) {
            advance(SessionEvent::UserCancelled);
            co_return co_await end_session(api);
        }
        if (std::holds_alternative<Walkin>(o_.mode)) {
            if (auto failure = prepare_agent()) {
                co_return co_await give_up(*failure);
            }
        }
        co_await show(waiting(start_.code));
        phase_ = SessionPhase::WaitingForTechnician;
        co_await heartbeat_loop(api);
        co_await end_session(api);
    }

private:
    asio::awaitable<void> show(StateUpdate update) { (void)co_await o_.state_tx.send(update); }

    void say(const std::string& line) { env_.diagnostics(line); }

    // A failure before the heartbeat loop: nothing to undo, the server is not told.
    asio::awaitable<void> give_up(const std::string& line) {
        say(line);
        co_await show(offline_update());
        co_await wait_for_command(o_);
        cleaned_up();
    }

    void cleaned_up() {
        if (env_.on_cleaned_up) {
            env_.on_cleaned_up();
        }
    }

    Expected<std::filesystem::path, std::error_code> temp_base() const {
        if (!env_.temp_base.empty()) {
            return env_.temp_base;
        }
        return platform::temp_directory();
    }

    // Walk-in only. Gives the diagnostic line of the step that failed, or nothing.
    std::optional<std::string> prepare_agent() {
        auto base = temp_base();
        if (!base) {
            return "workdir create failed: " + agent::io_error_text(base.error());
        }
        agent::sweep_stale_workdirs(*base);
        auto hold = env_.footprint->hold();
        if (!hold) {
            return "workdir create failed: " +
                   agent::io_error_text(std::make_error_code(std::errc::operation_canceled));
        }
        auto dir = agent::make_workdir(*base, start_.session_id);
        if (!dir) {
            return "workdir create failed: " + agent::io_error_text(dir.error());
        }
        // Keeps other copies' sweeps off the folder for the session's length. A folder that
        // cannot be held only loses that protection: it never fails the customer's session.
        platform::FolderHold in_use = agent::hold_workdir(*dir);
        if (auto written = agent::write_agent(*dir); !written) {
            return "meshagent extract failed: " + written.error().text();
        }
        if (start_.mesh_agent_bootstrap) {
            auto msh = agent::write_msh(*dir, *start_.mesh_agent_bootstrap);
            if (!msh) {
                return "msh write failed: " + msh.error().text();
            }
        }
        auto child = agent::spawn_agent(*dir);
        if (!child) {
            return "agent spawn failed: " + child.error().text();
        }
        hold->keep(*dir, std::move(in_use), std::move(child).value());
        return std::nullopt;
    }

    void advance(SessionEvent event) {
        if (auto next = next_phase(phase_, event)) {
            phase_ = *next;
        }
    }

    // Ticks fall due on a fixed schedule; one missed while busy is ready at once.
    asio::awaitable<Ready> next_ready(asio::steady_timer& timer) {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
            Ready ready = pick_ready(o_.cmd_rx.ready(), Clock::now() >= next_tick_,
                                     [this] { return coin_(rng_) == 1; });
            if (ready != Ready::None) {
                co_return ready;
            }
            timer.expires_at(next_tick_);
            auto token = asio::as_tuple(asio::use_awaitable);
            (void)co_await (o_.cmd_rx.wait_ready(token) || timer.async_wait(token));
        }
    }

    asio::awaitable<void> heartbeat_loop(api::ApiClient& api) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The first heartbeat falls due one period after the loop starts, and each later one a
        // period after the last was due, not after it was answered: a slow answer delays no
        // later heartbeat and the schedule does not drift.
        next_tick_ = Clock::now() + env_.timing.heartbeat_period();
        network_failures_ = 0;
        for (;;) {
            // Kept out of the condition: GCC 12 miscompiles a co_await there.
            Ready ready = co_await next_ready(timer);
            if (ready == Ready::Command) {
                if (o_.cmd_rx.try_receive()) {
                    advance(SessionEvent::UserCancelled);
                }
                co_return; // a command, or the queue has closed
            }
            next_tick_ += env_.timing.heartbeat_period();
            auto beat = co_await api.heartbeat(start_.session_id, start_.heartbeat_token);
            if (!handle_heartbeat(beat)) {
                advance(SessionEvent::ServerEnded);
                co_return;
            }
            if (beat && beat->status == "active" && phase_ == SessionPhase::WaitingForTechnician) {
                phase_ = SessionPhase::Connected;
                co_await show(connected(start_.code));
            }
        }
    }

    // False when the result ends the session.
    bool handle_heartbeat(const Expected<api::HeartbeatResponse, api::ApiError>& beat) {
        if (beat) {
            network_failures_ = 0;
            return !beat->cancelled;
        }
        const api::ApiError& error = beat.error();
        if (error.is<api::ApiError::Network>()) {
            if (++network_failures_ < kNetworkFailuresToGiveUp) {
                return true;
            }
            say("heartbeat network errors x3 \u2014 giving up");
        } else if (error.is<api::ApiError::Unauthorized>()) {
            say("heartbeat 401 \u2014 fatal");
        } else {
            say("heartbeat error: " + error.text());
        }
        return false;
    }

    // The same in every phase; every failure here is ignored.
    asio::awaitable<void> end_session(api::ApiClient& api) {
        (void)co_await api.end(start_.session_id, start_.heartbeat_token);
        co_await env_.footprint->stop_agent(env_.timing.agent_stop_wait());
        env_.footprint->remove_workdir();
        cleaned_up();
        co_await show(ended());
        asio::steady_timer linger(co_await asio::this_coro::executor, env_.timing.linger());
        (void)co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    Orchestrator o_;
    SessionEnvironment env_;
    api::StartResponse start_;
    SessionPhase phase_ = SessionPhase::Connecting;
    Clock::time_point next_tick_;
    unsigned network_failures_ = 0;
    std::mt19937 rng_{std::random_device{}()};
    std::uniform_int_distribution<int> coin_{0, 1};
};

} // namespace

Clock::duration SessionTiming::heartbeat_period() const {
    return scaled(5000ms, scale);
}
Clock::duration SessionTiming::agent_stop_wait() const {
    return scaled(3000ms, scale);
}
Clock::duration SessionTiming::linger() const {
    return scaled(2000ms, scale);
}

StateUpdate offline_update() {
    return {Dot::Red, kOffline, std::nullopt, true};
}

asio::awaitable<void> wait_for_command(Orchestrator& orchestrator) {
    (void)co_await orchestrator.cmd_rx.receive();
}

asio::awaitable<void> run_session(Orchestrator orchestrator) {
    co_await run_session(std::move(orchestrator), SessionEnvironment{});
}

asio::awaitable<void> run_session(Orchestrator orchestrator, SessionEnvironment environment) {
    Session session(std::move(orchestrator), std::move(environment));
    co_await session.run();
}

} // namespace pl
