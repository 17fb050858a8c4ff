// A shell with a test page that exercises the page bridge and reports on standard output.
// The page is the first argument (index.html when none); "status.html", the program's own
// status page, is driven from here: window states through the real page forwarder, reloads
// of the web view, and what the page then shows.
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/queue.hpp"
#include "main/forwarder.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace pl::shell::probe {
// main builds the app context from these page files, so the window shows the probe's pages.
extern const PageAssets PAGE_ASSETS;
}

namespace {

using namespace pl::shell;
using Json = nlohmann::json;

// Flushes after each line because the bridge test reads the log while the process is still
// running, and a line still held in the buffer would not be seen.
void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Handles four command names and returns false for any other, so the shell refuses it. "report"
// turns a page's name and value into a name=value line that the bridge test reads back as a map.
bool answer(AppHandle app, CommandInvocation& call) {
    auto args = Json::parse(call.args);
    if (call.name == "report") {
        print(args["name"].get<std::string>() + "=" + args["value"].get<std::string>());
        call.responder.resolve();
        return true;
    }
    if (call.name == "echo") {
        call.responder.resolve(std::string(call.args));
        return true;
    }
    // Emits `count` events named probe-event with payloads {"n":0}, {"n":1} and so on. A count of
    // 2 gives the two events the bridge test expects. The results of emit are ignored.
    if (call.name == "emit-probe-events") {
        for (int i = 0; i < args["count"].get<int>(); ++i) {
            (void)app.emit("probe-event", "{\"n\":" + std::to_string(i) + "}");
        }
        call.responder.resolve();
        return true;
    }
    if (call.name == "load-count") {
        // How often a page has asked before: tells a reloaded page from the first one.
        static int loads = 0;
        call.responder.resolve(std::to_string(loads++));
        return true;
    }
    return false;
}

// Copies GTK's toplevel list into a vector and frees the list, which gtk_window_list_toplevels
// leaves to its caller.
std::vector<GtkWindow*> toplevels() {
    std::vector<GtkWindow*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        found.push_back(GTK_WINDOW(it->data));
    }
    g_list_free(windows);
    return found;
}

// Returns the first toplevel whose direct child is a web view, or nullptr when no toplevel has
// one.
WebKitWebView* the_view() {
    for (GtkWindow* window : toplevels()) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
            return WEBKIT_WEB_VIEW(child);
        }
    }
    return nullptr;
}

// A browser menu would be a popup window of its own.
gboolean watch_for_menus(gpointer) {
    // Only the first mapped popup is reported, so the log holds at most one menu-shown line.
    // G_SOURCE_CONTINUE keeps the check running for the probe's whole life.
    static bool reported = false;
    for (GtkWindow* window : toplevels()) {
        if (!reported && gtk_window_get_window_type(window) == GTK_WINDOW_POPUP &&
            gtk_widget_get_mapped(GTK_WIDGET(window))) {
            reported = true;
            print("menu-shown=true");
        }
    }
    return G_SOURCE_CONTINUE;
}

// Runs `script` in the page and hands its result (a string) to `done`.
void evaluate(const char* script, std::function<void(std::string)> done) {
    // The callback outlives this call, so it goes on the heap. The completion handler takes
    // ownership through unique_ptr and deletes it after running it once.
    auto* callback = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        the_view(), script, -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> then(
                static_cast<std::function<void(std::string)>*>(data));
            std::string text;
            // When the evaluation fails and no value comes back, `done` gets an empty string,
            // which poll then sees as unreadable text.
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, nullptr)) {
                char* chars = jsc_value_to_string(value);
                text = chars;
                g_free(chars);
                g_object_unref(value);
            }
            (*then)(text);
        },
        callback);
}

// What the status page shows; "fresh" until the probe marks the document.
constexpr char kReadPage[] = R"(JSON.stringify({
  fresh: window.__probeMarked !== true,
  code: document.getElementById("code").textContent,
  dot: document.getElementById("dot").getAttribute("data-color"),
  status: document.getElementById("status-text").textContent,
  cancel: document.getElementById("cancel").style.display,
}))";

// The status page through a session's states and two reloads, one after the session.
class StatusScenario {
public:
    // Holds the sending side of the state queue whose receiving side main hands to the page
    // forwarder.
    StatusScenario(pl::Sender<pl::StateUpdate> state_tx) : state_tx_(std::move(state_tx)) {}

    void start() {
        // Both updates are queued at once and the forwarder delivers them in order, so the page
        // settles on the waiting state with its code.
        send({pl::Dot::Amber, "Connecting\u2026", std::nullopt, true});
        send({pl::Dot::Amber, "Waiting for technician\u2026", "482913", true});
        // The page shows the sent code with its digits spaced, so the check waits for that text.
        wait_for(
            "shown", [](const Json& page) { return page["code"] == "4 8 2 9 1 3"; },
            [this] { reload_then_wait_for_code(); });
    }

private:
    void reload_then_wait_for_code() {
        reload([this] {
            // A read can still reach the old, marked document after the reload is requested. The
            // check therefore needs a fresh document and a real code rather than the placeholder.
            wait_for(
                "after-reload",
                [](const Json& page) { return page["fresh"] == true && page["code"] != kNoCode; },
                [this] { end_session(); });
        });
    }

    void end_session() {
        send({pl::Dot::Grey, "Session ended", std::nullopt, false});
        // Dropping the only sender closes the queue, which ends the forwarder as the forwarder
        // test shows, while the window and page keep running.
        state_tx_.reset(); // the session is over; the window stays
        wait_for(
            "ended", [](const Json& page) { return page["status"] == "Session ended"; },
            [this] {
                reload([this] {
                    wait_for(
                        "after-ended-reload",
                        [](const Json& page) {
                            // After this reload the page must come back in the ended state and not
                            // start over at the connecting text.
                            return page["fresh"] == true && page["status"] != "Connecting\u2026";
                        },
                        [] { print("done=true"); });
                });
            });
    }

    void send(pl::StateUpdate update) { (void)state_tx_->try_send(std::move(update)); }

    // Marks the document first, so its successor can be told apart.
    void reload(std::function<void()> then) {
        // The marker must be set before the reload request. The new document lacks it, which is
        // how kReadPage's fresh tells the two documents apart.
        evaluate("window.__probeMarked = true; 'marked'", [then](std::string) {
            webkit_web_view_reload(the_view());
            then();
        });
    }

    // Reads the page until `wanted` holds or 10 s have passed, reports what it shows, goes on.
    void wait_for(std::string name, std::function<bool(const Json&)> wanted,
                  std::function<void()> next) {
        // The time is in monotonic microseconds, so the deadline is 10,000,000 µs after the first
        // read is scheduled.
        gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        poll(std::move(name), std::move(wanted), std::move(next), until);
    }

    void poll(std::string name, std::function<bool(const Json&)> wanted, std::function<void()> next,
              gint64 until) {
        evaluate(kReadPage, [=, this](std::string text) {
            // Parsing without exceptions gives a discarded value for non-JSON text, which
            // is_object then rejects instead of throwing.
            Json page = Json::parse(text, nullptr, false);
            bool readable = page.is_object();
            // A timeout still reports and moves on to the next step. If the page could not be
            // read, the raw text is printed, so the test log shows what failed.
            if ((readable && wanted(page)) || g_get_monotonic_time() > until) {
                if (readable) {
                    // fresh is the probe's own flag. Removing it leaves the four fields the bridge
                    // test compares, which dump writes with keys in sorted order.
                    page.erase("fresh");
                }
                print(name + "=" + (readable ? page.dump() : text));
                next();
                return;
            }
            // Retries every 100 ms, so a 10 s wait is about 100 reads. Each retry carries the same
            // deadline, not a new one.
            after_ms(100, [=, this] { poll(name, wanted, next, until); });
        });
    }

    static void after_ms(guint ms, std::function<void()> then) {
        // The callback runs once and returns G_SOURCE_REMOVE. GLib then calls the destroy
        // function, which deletes the heap copy of `then`.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, ms,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(then)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // This is the placeholder the page shows when it has no code, the same text as in the bridge
    // test's ended state.
    static constexpr char kNoCode[] = "_ _ _ _ _ _";
    // Held in an optional so end_session can drop the sender while the scenario object lives on.
    std::optional<pl::Sender<pl::StateUpdate>> state_tx_;
};

} // namespace

int main(int argc, char** argv) {
    // The page name also picks a mode: status.html runs the status scenario, and setup-fails
    // installs a setup hook that refuses.
    std::string page = argc > 1 ? argv[1] : "index.html";
    auto context = build_app_context(probe::PAGE_ASSETS);
    // Exits with 3 when the context cannot be built or has no window to load the page into.
    if (!context || context->config.windows.empty()) {
        return 3;
    }
    context->config.windows.front().url = page;
    // Filled only after build returns; the invoke handler reaches the app through it.
    std::shared_ptr<AppHandle> handle;
    Builder builder;
    builder.invoke_handler([&handle](CommandInvocation& call) { return answer(*handle, call); });
    builder.on_window_event([](const Window& window, WindowEvent& event) {
        if (event.kind() == WindowEvent::Kind::CloseRequested) {
            print("close-requested=" + window.label);
        }
    });
    std::unique_ptr<StatusScenario> scenario;
    if (page == "status.html") {
        auto [tx, rx] = pl::make_queue<pl::StateUpdate>(16);
        scenario = std::make_unique<StatusScenario>(std::move(tx));
        // The receiver sits behind a shared pointer so the setup lambda can hold it by copy; it is
        // moved out when setup runs.
        auto held = std::make_shared<std::optional<pl::Receiver<pl::StateUpdate>>>(std::move(rx));
        builder.setup([held, &scenario](AppHandle& app) -> pl::Expected<pl::Ok, std::string> {
            // The forwarder starts before the scenario sends. The hook returns the forwarder's
            // result, so a failed start fails setup.
            auto started = pl::start_state_forwarder(app, std::move(**held));
            scenario->start();
            return started;
        });
    }
    // The bridge test expects this refusal to end the process with 101, after the run callback has
    // printed that status.
    if (page == "setup-fails") {
        builder.setup([](AppHandle&) -> pl::Expected<pl::Ok, std::string> {
            return pl::fail(std::string("refused by the probe"));
        });
    }
    // Exits with 4 after printing why the build failed.
    auto app = std::move(builder).build(std::move(context).value());
    if (!app) {
        print("build failed: " + app.error().text());
        return 4;
    }
    handle = std::make_shared<AppHandle>(app->handle());
    // Checks for a browser menu every 50 ms for the probe's whole run.
    g_timeout_add(50, &watch_for_menus, nullptr);
    // Told before every end, the shell's own failures included.
    app->run([](pl::shell::ExitRequest& exit) {
        print("exit-status=" + std::to_string(exit.status()));
    });
}
