#pragma once

// The desktop web-view shell: one narrow interface, backends beneath it (webkit/ on Linux).
// The page talks to the program through commands; the program talks to the page through
// events. Managed state, the command handler and the hooks are registered on a Builder.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "shell/app_context.hpp"

namespace pl::shell {

namespace detail {
class Core;
class AppOwner;
} // namespace detail

struct ShellError {
    enum class Kind {
        NoDisplay,
        WindowFailed,
        SetupFailed,
        DisplayLost,
    };
    Kind kind;
    std::string detail;
    std::string text() const;
};

// Values registered once per type; command handlers ask for them by type.
class ManagedState {
public:
    // False when a value of this type is already managed.
    template <typename T>
    bool manage(T value) {
        return values_.emplace(typeid(T), std::make_shared<const T>(std::move(value))).second;
    }

    template <typename T>
    const T* find() const {
        auto it = values_.find(typeid(T));
        return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
    }

private:
    std::map<std::type_index, std::shared_ptr<const void>> values_;
};

struct StateNotManaged {
    std::string key;
    std::string command;
    std::string text() const {
        return "state not managed for key '" + key + "' of command '" + command + "'";
    }
};

// Answers one command call of a page, once; later answers are ignored.
class Responder {
public:
    // A JSON value, or the error text the page's promise rejects with.
    using Reply = std::function<void(bool ok, std::string value)>;

    explicit Responder(Reply reply) : reply_(std::move(reply)) {}

    void resolve(std::string json = "null") { answer(true, std::move(json)); }
    void reject(std::string text) { answer(false, std::move(text)); }
    bool answered() const { return !reply_; }

private:
    void answer(bool ok, std::string value) {
        if (reply_) {
            std::exchange(reply_, nullptr)(ok, std::move(value));
        }
    }
    Reply reply_;
};

// One call of a program command, as the command handler sees it.
struct CommandInvocation {
    std::string_view name;
    std::string_view args; // a JSON object
    const ManagedState& state;
    Responder& responder;

    // `key` names the handler's parameter, for the error only.
    template <typename T>
    Expected<const T*, StateNotManaged> state_of(std::string_view key) const {
        if (const T* value = state.template find<T>()) {
            return value;
        }
        return fail(StateNotManaged{std::string(key), std::string(name)});
    }
};

// True when the handler knew the command; the shell refuses unknown ones itself.
using CommandHandler = std::function<bool(CommandInvocation&)>;

struct Window {
    std::string label;
};

class WindowEvent {
public:
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // Only a close request can be prevented.
    void prevent_close() { prevented_ = kind_ == Kind::CloseRequested; }
    bool close_prevented() const { return prevented_; }

private:
    Kind kind_;
    bool prevented_ = false;
};

using WindowEventHook = std::function<void(const Window&, WindowEvent&)>;

// An event as a listener inside the program receives it.
struct Event {
    std::string name;
    std::string payload; // JSON
};
using EventListener = std::function<void(const Event&)>;

struct EmitError {
    enum class Kind { EventName, Payload };
    Kind kind;
    std::string event;
    std::string text() const {
        return (kind == Kind::EventName ? "invalid event name: '" : "payload is not JSON: '") +
               event + "'";
    }
};

// A copyable handle of the running application; usable from any thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    // To every listener of `event`: pages (delivered on the window thread) and the program.
    Expected<Ok, EmitError> emit(std::string_view event, std::string payload_json) const;
    Expected<Ok, EmitError> emit_to(std::string_view window_label, std::string_view event,
                                    std::string payload_json) const;

    // A listener inside the program, called on the emitting thread.
    std::uint64_t listen(std::string event, EventListener listener) const;
    bool has_listener(std::string_view event) const;
    // How many listeners `event` has had, removed ones included: a page that has just
    // subscribed, after a reload say, raises it.
    std::uint64_t listener_generation(std::string_view event) const;

    // The waits complete with true, or false once cancelled or the application has ended.
    // Once `event` has at least one listener:
    boost::asio::awaitable<bool> wait_for_listener(std::string event) const;
    // Once listener_generation(event) exceeds `seen`:
    boost::asio::awaitable<bool> wait_for_new_listener(std::string event, std::uint64_t seen) const;

    // The shell's own asynchronous run time, separate from the program's.
    boost::asio::any_io_executor executor() const;

    const PackageInfo& package() const;

private:
    std::shared_ptr<detail::Core> core_;
};

using SetupHook = std::function<Expected<Ok, std::string>(AppHandle&)>;

class ExitRequest {
public:
    enum class Reason {
        WindowsClosed, // the last window is gone
        EndRequested,  // the system asked the program to end; its windows were closed
        DisplayLost,   // the window system's connection broke; no window can be used
        ShellFailed,   // a window or the setup hook failed after the shell started
    };

    explicit ExitRequest(Reason reason = Reason::WindowsClosed, int signal = 0)
        : reason_(reason), signal_(signal) {}
    Reason reason() const { return reason_; }
    // 0 once the windows are closed, however that came about; 1 when the display was lost;
    // 101 when the shell failed.
    int status() const;
    // The POSIX signal that asked the program to end, raised again once the exit handler has
    // run; 0 for none.
    int signal() const { return signal_; }
    // Every end but the shell's own failure closes like a window: the program may first end
    // what it runs, within its own bounds.
    bool orderly() const { return reason_ != Reason::ShellFailed; }
    // Only the exit after the last window can be held back.
    void prevent() { prevented_ = reason_ == Reason::WindowsClosed; }
    bool prevented() const { return prevented_; }

private:
    Reason reason_;
    int signal_;
    bool prevented_ = false;
};
// Told on the window thread before the process ends: once the last window is gone, when the
// system asked the program to end or the display was lost, or when a window or the setup
// hook has failed.
using ExitHandler = std::function<void(ExitRequest&)>;

// The web view's process-wide settings, which its engine reads once as it starts, and the
// routing of the system's requests to end (POSIX signals) into the close of the windows; a
// request made before the loop runs is acted on once it does. Call once, on the main thread
// before any other thread exists: it may set environment variables.
void prepare_web_view();

// Dropping the last copy of an App that never ran ends the application for its handles.
class App {
public:
    explicit App(std::shared_ptr<detail::Core> core);

    AppHandle handle() const { return AppHandle(core_); }

    // Owns the calling thread from now on: creates the windows, calls the setup hook, runs
    // the event loop. Once the last window is destroyed the process ends with the exit
    // request's status (or its signal) unless the exit handler prevents it.
    [[noreturn]] void run(ExitHandler on_exit = nullptr);

private:
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::AppOwner> owner_;
};

class Builder {
public:
    Builder() = default; // the shell's defaults: nothing managed, no handler, no hooks

    template <typename T>
    Expected<Ok, std::string> manage(T value) {
        if (!state_.manage(std::move(value))) {
            return fail(std::string("state already managed: ") + typeid(T).name());
        }
        return Ok{};
    }
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHook hook);

    // Needs a display; opens no window yet.
    Expected<App, ShellError> build(AppContext context) &&;

private:
    ManagedState state_;
    CommandHandler handler_;
    SetupHook setup_;
    std::vector<WindowEventHook> window_hooks_;
};

} // namespace pl::shell
