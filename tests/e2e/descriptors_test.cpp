// WebKit starts its helper processes whenever it likes, from the window's thread: none of them
// may get a socket or file of the program's, or the program's close of its connection to the
// support server would send no FIN while they live.
#include <memory>

#include "proc_tree.hpp"
#include "program_window.hpp"

namespace pl::test {
namespace {

class HandedDescriptors : public ProgramWindow {
protected:
    void start_session() {
        https_ = std::make_unique<HttpsServer>(pki::trusted_server(), PL_SERVER_PORT);
        https_->set_handler([](const Request& request) { return answer(request); });
        start_program();
        ASSERT_TRUE(page_shows(waiting_with_code));
    }

    static std::optional<Answer> answer(const Request& request) {
        if (request.target.ends_with("/start")) {
            return Answer{.status = 200,
                          .body = R"({"sessionId":"d1","code":"271-828","heartbeatToken":"t",)"
                                  R"("expiresAt":"2099-01-01T00:00:00Z"})"};
        }
        if (request.target.ends_with("/heartbeat")) {
            return Answer{.status = 200, .body = R"({"status":"waiting"})"};
        }
        return Answer{.status = 204};
    }

    // The program's WebKit helpers, once the web and the network process both run.
    std::vector<pid_t> webkit_processes() const {
        std::vector<pid_t> found;
        bool web = false;
        bool network = false;
        for (pid_t pid : tree_of(program_.pid())) {
            std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
            if (name.starts_with("WebKit")) {
                found.push_back(pid);
                web = web || name.starts_with("WebKitWebProces");
                network = network || name.starts_with("WebKitNetworkPr");
            }
        }
        return web && network ? found : std::vector<pid_t>{};
    }

    bool every_connection_closed_by_the_program() const {
        return https_->connections() > 0 && https_->closed_by_peer() == https_->connections();
    }

    std::unique_ptr<HttpsServer> https_;
};

TEST_F(HandedDescriptors, NoWebKitProcessHoldsOursAndTheServerSeesTheSessionsConnectionEnd) {
    start_session();
    std::vector<pid_t> helpers;
    ASSERT_TRUE(eventually([&] { return !(helpers = webkit_processes()).empty(); }))
        << "WebKit's web and network processes are not both running";
    // A heartbeat after the helpers started: the connection is in use while they run.
    const std::size_t seen = https_->requests().size();
    ASSERT_TRUE(https_->wait_for_requests(seen + 1, 10s));

    for (pid_t helper : helpers) {
        auto shared = shared_descriptors(program_.pid(), helper);
        ASSERT_TRUE(shared.has_value()) << "kcmp cannot compare descriptors here";
        EXPECT_TRUE(shared->empty()) << read_file("/proc/" + std::to_string(helper) + "/comm")
                                     << "holds descriptors of the program:" << describe(*shared);
    }

    click_cancel();
    ASSERT_TRUE(page_shows([](const PageView& v) { return v.grey && !v.cancel_shown; }))
        << "\"Session ended\" never showed";
    // The session lets its client go shortly after; the window, and WebKit, stay.
    EXPECT_TRUE(eventually([&] { return every_connection_closed_by_the_program(); }, 10s))
        << https_->closed_by_peer() << " of " << https_->connections()
        << " connections ended at the server";
    EXPECT_FALSE(program_.wait_exit(0ms).has_value()) << "the window went with the session";
}

} // namespace
} // namespace pl::test
