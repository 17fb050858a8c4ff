/*
 * Core owns the backend, the program's command handler, setup hook and window hooks, and the table
 * of event listeners. It is also the sink the backend reports page messages, window events and
 * page-process ends to. Each page message is decoded, routed through the permissions, and then
 * handled by the built-in event plugin or by the program's handler; the reply returns as script
 * run in the sending window. Listeners, waiters and per-event generations share one mutex, and
 * wakes and listener calls run outside it. App and AppHandle share a Core, and once the last App
 * copy goes, AppOwner ends every pending wait.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_writer.hpp"
#include "common/own_executor.hpp"
#include "shell/backend.hpp"
#include "shell/command_access.hpp"
#include "shell/page_message.hpp"
#include "shell/page_reloads.hpp"

namespace pl::shell {
namespace asio = boost::asio;
using Json = nlohmann::json;

std::string ShellError::text() const {
    switch (kind) {
    case Kind::NoDisplay:
        return "cannot open a display: " + detail;
    case Kind::WindowFailed:
        return "cannot create window: " + detail;
    case Kind::SetupFailed:
        return "setup hook failed: " + detail;
    case Kind::DisplayLost:
        return "lost the connection to the display: " + detail;
    }
    return "shell error";
}

// Closing the windows and a requested end both give 0, a lost display gives 1, and a shell failure
// or an unlisted reason gives 101. When a signal is recorded, end_process raises that signal
// instead of exiting with this status.
int ExitRequest::status() const {
    switch (reason_) {
    case Reason::WindowsClosed:
    case Reason::EndRequested:
        return 0;
    case Reason::DisplayLost:
        return 1;
    case Reason::ShellFailed:
        return 101;
    }
    return 101;
}

namespace detail {
namespace {

// One per process and never shut down, so a task on it that drops the last handle of the
// application never has to join its own thread. One thread: it runs the page forwarder.
asio::thread_pool& shell_run_time() {
    // The pool is allocated with new and never deleted, so no destructor joins its thread at exit.
    // The function-local static is initialised once, even when first reached from several threads.
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

constexpr char kPluginPrefix[] = "plugin:";

// Only ASCII letters, digits and the characters - / : _ pass, and the empty name fails. For
// example, "plugin:event|x" is refused at the '|'.
bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::string dump(const Json& value) {
    // The output is compact and not escaped to ASCII. Invalid UTF-8 is replaced instead of
    // throwing, so the result is always valid JSON text.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Yields a quoted JSON string literal, used to put event names and rejection texts into page
// scripts.
std::string json_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
    auto it = object.find(key);
    // Negative numbers, floats, strings and absent keys all give nullopt, so a page cannot pass -1
    // as an id.
    if (it == object.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::string payload_member(const Json& object) {
    auto it = object.find("payload");
    // An absent payload becomes the text null. A present value, including null, is serialised
    // again.
    return it == object.end() ? "null" : dump(*it);
}

// A program listener has program set and no window label. A page listener has a label and a page
// handler number, and program is empty; emit picks the delivery path by testing program.
struct Listener {
    std::string event;
    std::optional<std::string> window_label; // a page's listener
    std::uint64_t page_handler = 0;
    EventListener program;
};

// The id lets a cancellation find this entry. The wait is complete once satisfied(event, after)
// holds.
struct ListenerWaiter {
    std::uint64_t id;
    std::string event;
    std::optional<std::uint64_t> after; // a listener added after this generation; else any
    Wake wake;
};

} // namespace

class Core final : public BackendSink, public std::enable_shared_from_this<Core> {
public:
    Core(AppContext context, ManagedState state, CommandHandler handler, SetupHook setup,
         std::vector<WindowEventHook> hooks)
        : context_(std::move(context)), state_(std::move(state)), handler_(std::move(handler)),
          setup_(std::move(setup)), hooks_(std::move(hooks)) {}

    Expected<Ok, ShellError> attach_backend() {
        // The backend receives *this as its sink. backend_ is owned here, so the backend never
        // outlives the Core it reports to.
        auto backend = make_backend(*this, *context_.assets);
        if (!backend) {
            return fail(backend.error());
        }
        backend_ = std::move(backend).value();
        return Ok{};
    }

    const AppContext& context() const { return context_; }
    // All Cores share the single thread of the process-wide pool.
    asio::any_io_executor executor() { return shell_run_time().get_executor(); }

    // Steps run in this order: assets are set up, windows marked create are opened, then the setup
    // hook runs with a handle to this Core. A failure in opening a window or in the setup hook
    // ends the process with status 101. Each time run_loop returns, the exit handler may prevent
    // the end, and then the loop runs again.
    [[noreturn]] void run(ExitHandler on_exit) {
        on_exit_ = std::move(on_exit);
        context_.assets->setup();
        for (const WindowConfig& window : context_.config.windows) {
            if (!window.create) {
                continue;
            }
            auto opened = backend_->open_window(window, context_.default_window_icon);
            if (!opened) {
                stop_process(opened.error().text());
            }
        }
        if (setup_) {
            AppHandle handle(shared_from_this());
            auto done = setup_(handle);
            if (!done) {
                stop_process(ShellError{ShellError::Kind::SetupFailed, done.error()}.text());
            }
        }
        for (;;) {
            backend_->run_loop();
            // end_signal_ is never cleared. If one exit was prevented, every later return from the
            // loop still reports the same signal.
            ExitRequest request(end_signal_ ? ExitRequest::Reason::EndRequested
                                            : ExitRequest::Reason::WindowsClosed,
                                end_signal_.value_or(0));
            if (on_exit_) {
                on_exit_(request);
            }
            if (!request.prevented()) {
                end_process(request);
            }
        }
    }

    Expected<Ok, EmitError> emit(const std::optional<std::string_view>& window,
                                 std::string_view event, const std::string& payload) {
        // Listeners that match are copied under the lock and called after it is released. A
        // program listener can therefore add listeners or emit without deadlocking on mutex_.
        if (!valid_event_name(event)) {
            return fail(EmitError{EmitError::Kind::EventName, std::string(event)});
        }
        // Pages get the payload as script text: nothing but JSON may reach them.
        if (!Json::accept(payload)) {
            return fail(EmitError{EmitError::Kind::Payload, std::string(event)});
        }
        std::vector<std::pair<std::uint64_t, Listener>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, listener] : listeners_) {
                if (listener.event != event) {
                    continue;
                }
                // With a target window, only that window's page listeners match. Program listeners
                // have no label, so emit_to never reaches them.
                if (window && listener.window_label != *window) {
                    continue;
                }
                targets.emplace_back(id, listener);
            }
        }
        for (const auto& [id, listener] : targets) {
            if (listener.program) {
                listener.program(Event{std::string(event), payload});
                continue;
            }
            // The script runs only if the page defines the bridge. For example, handler 7, event
            // "ready", listener id 3 and payload {} give
            // fire(7,{"event":"ready","id":3,"payload":{}}).
            backend_->run_script(
                *listener.window_label,
                "window.__PL_BRIDGE__&&window.__PL_BRIDGE__.fire(" +
                    std::to_string(listener.page_handler) + ",{\"event\":" + json_string(event) +
                    ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload + "})");
        }
        return Ok{};
    }

    std::uint64_t add_listener(Listener listener) {
        // Waiters that are now satisfied are spliced into a local list under the lock. They are
        // woken only after it is released, so a woken handler can call back into Core.
        std::list<ListenerWaiter> woken;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            // Ids start at 1 and each listener gets a new one.
            id = ++next_listener_id_;
            // The generation counts listeners ever added for the event and never drops when they
            // are removed. A reloaded page that subscribes again raises it, say from 2 to 3, which
            // wakes a wait_for_new_listener that saw 2.
            ++generations_[listener.event];
            listeners_.emplace(id, std::move(listener));
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                auto next = std::next(it);
                if (satisfied(it->event, it->after)) {
                    woken.splice(woken.end(), waiters_, it);
                }
                it = next;
            }
        }
        for (auto& waiter : woken) {
            std::move(waiter.wake)(boost::system::error_code{});
        }
        return id;
    }

    bool has_listener(std::string_view event) {
        std::lock_guard lock(mutex_);
        return present(event);
    }

    std::uint64_t listener_generation(std::string_view event) {
        std::lock_guard lock(mutex_);
        return generation(event);
    }

    // Completes with success once `event` has a listener (or, with `after`, once its
    // generation exceeds `after`); with operation_aborted when cancelled or ended.
    template <typename Token>
    auto async_wait_listener(std::string event, std::optional<std::uint64_t> after, Token&& token) {
        // Under the lock, the wait completes at once when Core has ended (aborted) or when the
        // condition already holds (success). Otherwise it is queued, and the cancellation slot is
        // connected after unlocking. If add_listener wakes the waiter in that gap, a later
        // cancellation finds nothing to abandon.
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler, std::string name,
                                        std::optional<std::uint64_t> since) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                Wake wake = on_own_executor(std::move(handler));
                std::unique_lock lock(self->mutex_);
                // ended_ wins: after end(), a wait aborts even when a listener is present.
                if (self->ended_ || self->satisfied(name, since)) {
                    boost::system::error_code ec;
                    if (self->ended_) {
                        ec = asio::error::operation_aborted;
                    }
                    lock.unlock();
                    std::move(wake)(ec);
                    return;
                }
                std::uint64_t id = ++self->next_waiter_id_;
                self->waiters_.push_back({id, std::move(name), since, std::move(wake)});
                lock.unlock();
                if (slot.is_connected()) {
                    // The slot holds only a weak pointer, so a pending cancellation does not keep
                    // the Core alive.
                    slot.assign([weak = self->weak_from_this(), id](asio::cancellation_type) {
                        if (auto core = weak.lock()) {
                            core->abandon_wait(id);
                        }
                    });
                }
            },
            token, std::move(event), after);
    }

    // Nothing will listen any more: every wait, now and later, completes as aborted.
    void end() {
        // The waiters are moved out under the lock and aborted outside it. ended_ makes later
        // waits abort at once.
        std::list<ListenerWaiter> waiters;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) {
            std::move(waiter.wake)(asio::error::operation_aborted);
        }
    }

    // Listeners registered by the window's previous page are dropped, and the new page subscribes
    // anew.
    void on_page_replaced(const Window& window) override { remove_listeners_of(window.label); }

    void on_end_requested(int signal) override {
        // Only the first signal is kept; later ones do not overwrite it.
        if (!end_signal_) {
            end_signal_ = signal;
        }
    }

    // The exit handler is told of the end but cannot prevent it, because end_process runs
    // regardless and exits with status 1.
    [[noreturn]] void on_display_lost(const std::string& display) override {
        say(ShellError{ShellError::Kind::DisplayLost, display}.text());
        ExitRequest request(ExitRequest::Reason::DisplayLost);
        if (on_exit_) {
            on_exit_(request);
        }
        end_process(request);
    }

    // A fresh page subscribes anew, and the forwarder shows it where things stand. Beyond the
    // bound the window is left as it is: it still closes, and the close ends the session.
    void on_page_process_ended(const Window& window) override {
        remove_listeners_of(window.label);
        // operator[] creates the window's tracker on the first page-process end. Three reloads in
        // a minute are allowed, and a fourth is not.
        if (reloads_[window.label].allow(PageReloads::Clock::now())) {
            backend_->load_start_page(window.label);
        }
    }

    void on_window_event(const Window& window, WindowEvent& event) override {
        if (event.kind() == WindowEvent::Kind::Destroyed) {
            remove_listeners_of(window.label);
        }
        for (const auto& hook : hooks_) {
            hook(window, event);
        }
    }

    void on_page_message(const PageMessage& message) override {
        auto decoded = decode_page_message(message.body);
        if (!decoded) {
            // Without a call id there is no promise to reject: the message is dropped.
            if (auto call_id = decoded.error().call_id) {
                // For example, a message with id 5 but no "cmd" rejects call 5 with the refusal's
                // text.
                Responder(reply_to(message.window_label, *call_id)).reject(decoded.error().text());
            }
            return;
        }
        const PageCall& page_call = *decoded;
        const std::string& name = page_call.command;
        Responder responder(reply_to(message.window_label, page_call.id));
        PageCommandCall call{name, message.origin, message.window_label, message.window_label};
        auto route = route_page_command(context_.permissions, call);
        if (!route) {
            responder.reject(route.error().text());
            return;
        }
        // Plugin routes go to the built-in plugin code. Every other route goes to the program's
        // handler, with the arguments serialised again as JSON text.
        if (auto* plugin = std::get_if<PluginCommand>(&*route)) {
            run_plugin_command(name, *plugin, message.window_label, page_call.args, responder);
            return;
        }
        run_app_command(name, dump(page_call.args), responder);
    }

private:
    static void say(const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    [[noreturn]] void stop_process(const std::string& line) {
        say(line);
        ExitRequest request(ExitRequest::Reason::ShellFailed);
        if (on_exit_) {
            on_exit_(request);
        }
        end_process(request);
    }

    // The program's run time may still be busy on other threads: end without unwinding. A
    // signal that asked for the end is raised again with its default action, so whoever sent
    // it sees the program ended by it.
    [[noreturn]] static void end_process(const ExitRequest& request) {
        // Stdio buffers are flushed here because std::_Exit skips atexit handlers and static
        // destructors.
        std::fflush(nullptr);
        if (int signal = request.signal(); signal != 0) {
            std::signal(signal, SIG_DFL);
            std::raise(signal);
        }
        std::_Exit(request.status());
    }

    // The closure holds a weak pointer and copies of the label and call id, so a reply that comes
    // after Core is gone is dropped. A success value goes into the script as it is and must
    // already be JSON text, while a failure text is quoted. For example, rejecting call 9 with
    // "denied" gives settle(9,false,"denied").
    Responder::Reply reply_to(const std::string& window_label, std::uint64_t call_id) {
        std::weak_ptr<Core> weak = weak_from_this();
        return [weak, window_label, call_id](bool ok, std::string value) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            std::string result = ok ? std::move(value) : json_string(value);
            self->backend_->run_script(window_label,
                                       "window.__PL_BRIDGE__&&window.__PL_BRIDGE__.settle(" +
                                           std::to_string(call_id) + "," + (ok ? "true" : "false") +
                                           "," + result + ")");
        };
    }

    void run_app_command(const std::string& name, const std::string& args, Responder& responder) {
        bool handled = false;
        if (handler_) {
            CommandInvocation invocation{name, args, state_, responder};
            // The handler returns whether it took the command. With no handler, or one that
            // declines, the page gets a not-found rejection.
            handled = handler_(invocation);
        }
        if (!handled) {
            responder.reject(CommandRefusal::not_found(name).text());
        }
    }

    void run_plugin_command(const std::string& name, const PluginCommand& command,
                            const std::string& window_label, const Json& args,
                            Responder& responder) {
        // Only the "event" plugin is served. The event name is checked before the subcommand, so
        // even unlisten needs a valid "event".
        if (command.plugin != "event") {
            responder.reject(CommandRefusal::not_found(name).text());
            return;
        }
        auto event = string_member(args, "event");
        if (!event || !valid_event_name(*event)) {
            responder.reject("invalid event name");
            return;
        }
        if (command.command == "listen") {
            auto handler = unsigned_member(args, "handler");
            if (!handler) {
                responder.reject("invalid listener");
                return;
            }
            std::uint64_t id = add_listener(Listener{*event, window_label, *handler, nullptr});
            // The new listener id is the resolved value, which the page can later pass to unlisten
            // as eventId.
            responder.resolve(std::to_string(id));
        } else if (command.command == "unlisten") {
            // A missing or non-unsigned eventId is ignored, and the call still resolves.
            if (auto id = unsigned_member(args, "eventId")) {
                remove_listener(window_label, *id);
            }
            responder.resolve();
        } else if (command.command == "emit") {
            (void)emit(std::nullopt, *event, payload_member(args));
            responder.resolve();
        } else if (command.command == "emit_to") {
            // A missing or non-string target makes this a broadcast, like emit.
            auto target = string_member(args, "target");
            (void)emit(target ? std::optional<std::string_view>(*target) : std::nullopt, *event,
                       payload_member(args));
            responder.resolve();
        } else {
            responder.reject(CommandRefusal::not_found(name).text());
        }
    }

    void remove_listener(const std::string& window_label, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(id);
        // A page can remove only listeners its own window added. Program listeners have no label,
        // so they never match.
        if (it != listeners_.end() && it->second.window_label == window_label) {
            listeners_.erase(it);
        }
    }

    void remove_listeners_of(const std::string& window_label) {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_,
                      [&](const auto& entry) { return entry.second.window_label == window_label; });
    }

    // Under `mutex_`.
    bool present(std::string_view event) const {
        // Checking whether a listener is present scans every listener.
        return std::any_of(listeners_.begin(), listeners_.end(),
                           [&](const auto& entry) { return entry.second.event == event; });
    }
    std::uint64_t generation(std::string_view event) const {
        auto it = generations_.find(event);
        return it == generations_.end() ? 0 : it->second;
    }
    bool satisfied(std::string_view event, const std::optional<std::uint64_t>& after) const {
        // With after set, only a generation strictly above it counts. Without it, any current
        // listener counts.
        return after ? generation(event) > *after : present(event);
    }

    void abandon_wait(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(),
                               [&](const ListenerWaiter& waiter) { return waiter.id == id; });
        // If add_listener or end has already moved the waiter out under the lock, this does
        // nothing. Each wait therefore completes once.
        if (it == waiters_.end()) {
            return; // already woken
        }
        Wake wake = std::move(it->wake);
        waiters_.erase(it);
        lock.unlock();
        std::move(wake)(asio::error::operation_aborted);
    }

    AppContext context_;
    ManagedState state_;
    CommandHandler handler_;
    SetupHook setup_;
    std::vector<WindowEventHook> hooks_;
    std::unique_ptr<Backend> backend_;
    ExitHandler on_exit_;
    // The first signal the system sent to ask for the end; 0 when it sent none (Windows).
    std::optional<int> end_signal_;
    // reloads_ has no lock; it is touched only from on_page_process_ended.
    std::map<std::string, PageReloads> reloads_; // by window; on the window thread only

    std::mutex mutex_;
    std::map<std::uint64_t, Listener> listeners_;
    std::list<ListenerWaiter> waiters_;
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::uint64_t, std::less<>> generations_;
    std::uint64_t next_listener_id_ = 0;
    std::uint64_t next_waiter_id_ = 0;
    bool ended_ = false;
};

// Shared by the copies of an App; the last one gone ends the application it never ran.
class AppOwner {
public:
    explicit AppOwner(std::weak_ptr<Core> core) : core_(std::move(core)) {}
    AppOwner(const AppOwner&) = delete;
    AppOwner& operator=(const AppOwner&) = delete;
    // The Core may already be gone when this runs; in that case nothing is ended.
    ~AppOwner() {
        if (auto core = core_.lock()) {
            core->end();
        }
    }

private:
    std::weak_ptr<Core> core_;
};

} // namespace detail

Expected<Ok, EmitError> AppHandle::emit(std::string_view event, std::string payload_json) const {
    // payload_json must be JSON text; emit refuses anything else with EmitError::Kind::Payload.
    return core_->emit(std::nullopt, event, payload_json);
}

Expected<Ok, EmitError> AppHandle::emit_to(std::string_view window_label, std::string_view event,
                                           std::string payload_json) const {
    return core_->emit(window_label, event, payload_json);
}

std::uint64_t AppHandle::listen(std::string event, EventListener listener) const {
    // A program listener has no window label and handler 0, so remove_listeners_of and unlisten
    // never remove it.
    return core_->add_listener(
        detail::Listener{std::move(event), std::nullopt, 0, std::move(listener)});
}

bool AppHandle::has_listener(std::string_view event) const {
    return core_->has_listener(event);
}

std::uint64_t AppHandle::listener_generation(std::string_view event) const {
    return core_->listener_generation(event);
}

asio::awaitable<bool> AppHandle::wait_for_listener(std::string event) const {
    // Resolves true once a listener exists, and false when the wait was cancelled or the
    // application has ended.
    auto [ec] = co_await core_->async_wait_listener(std::move(event), std::nullopt,
                                                    asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> AppHandle::wait_for_new_listener(std::string event,
                                                       std::uint64_t seen) const {
    // seen is a value read earlier from listener_generation. Only a listener added after that
    // reading resolves true.
    auto [ec] = co_await core_->async_wait_listener(std::move(event), seen,
                                                    asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::any_io_executor AppHandle::executor() const {
    return core_->executor();
}

const PackageInfo& AppHandle::package() const {
    return core_->context().package;
}

void prepare_web_view() {
    detail::prepare_backend();
}

// AppOwner keeps only a weak pointer to core_, and copies of App share the same owner. When the
// last copy goes, end() aborts pending waits.
App::App(std::shared_ptr<detail::Core> core)
    : core_(std::move(core)), owner_(std::make_shared<detail::AppOwner>(core_)) {}

void App::run(ExitHandler on_exit) {
    core_->run(std::move(on_exit));
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
    window_hooks_.push_back(std::move(hook));
    return *this;
}

// The backend is attached before any App exists. On failure the ShellError is returned and the new
// Core is released.
Expected<App, ShellError> Builder::build(AppContext context) && {
    auto core =
        std::make_shared<detail::Core>(std::move(context), std::move(state_), std::move(handler_),
                                       std::move(setup_), std::move(window_hooks_));
    auto attached = core->attach_backend();
    if (!attached) {
        return fail(attached.error());
    }
    return App(std::move(core));
}

} // namespace pl::shell
