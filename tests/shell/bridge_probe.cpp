// A shell with a test page that exercises the page bridge and reports on standard output.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace pl::shell::probe {
extern const PageAssets PAGE_ASSETS;
}

namespace {

using namespace pl::shell;

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool answer(AppHandle app, CommandInvocation& call) {
    auto args = nlohmann::json::parse(call.args);
    if (call.name == "report") {
        print(args["name"].get<std::string>() + "=" + args["value"].get<std::string>());
        call.responder.resolve();
        return true;
    }
    if (call.name == "echo") {
        call.responder.resolve(std::string(call.args));
        return true;
    }
    if (call.name == "emit-probe-events") {
        for (int i = 0; i < args["count"].get<int>(); ++i) {
            (void)app.emit("probe-event", "{\"n\":" + std::to_string(i) + "}");
        }
        call.responder.resolve();
        return true;
    }
    return false;
}

} // namespace

int main() {
    auto context = build_app_context(probe::PAGE_ASSETS);
    if (!context) {
        return 3;
    }
    std::shared_ptr<AppHandle> handle;
    Builder builder;
    builder.invoke_handler([&handle](CommandInvocation& call) { return answer(*handle, call); });
    builder.on_window_event([](const Window& window, WindowEvent& event) {
        if (event.kind() == WindowEvent::Kind::CloseRequested) {
            print("close-requested=" + window.label);
        }
    });
    auto app = std::move(builder).build(std::move(context).value());
    if (!app) {
        print("build failed: " + app.error().text());
        return 4;
    }
    handle = std::make_shared<AppHandle>(app->handle());
    app->run();
}
