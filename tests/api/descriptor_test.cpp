// A process that another thread starts while a request runs (WebKit starts its helpers
// whenever it likes) must get no descriptor of the client's: a copy there would keep the
// connection open after the client has closed it.
#include <chrono>
#include <csignal>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "eventually.hpp"
#include "https_server.hpp"
#include "proc_tree.hpp"

extern char** environ;

namespace pl::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Answer;
using test::eventually;
using test::HttpsServer;

// A child that inherits whatever is not close-on-exec, as one started with plain
// posix_spawn does; killed and reaped when dropped.
class InheritingChild {
public:
    InheritingChild() {
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~InheritingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    InheritingChild(const InheritingChild&) = delete;
    InheritingChild& operator=(const InheritingChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(HttpClientDescriptors, AChildStartedMidRequestGetsNoneAndTheClientsCloseReachesTheServer) {
    HttpsServer server(test::pki::trusted_server());
    server.push({.behaviour = Answer::Behaviour::NeverAnswer}); // keeps the request in flight
    auto client = std::make_unique<HttpClient>();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread waiter([&] { io.run(); });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { (void)co_await client->post(server.base_url(), "{}"); },
        asio::detached);
    ASSERT_TRUE(server.wait_for_requests(1, 10s));

    InheritingChild child;
    ASSERT_GT(child.pid(), 0);
    auto shared = test::shared_descriptors(::getpid(), child.pid());
    ASSERT_TRUE(shared.has_value()) << "kcmp cannot compare descriptors here";
    // Files are left out: a test runner may hand us one of its own (CTest its log).
    std::erase_if(*shared, [](const test::SharedDescriptor& d) { return !d.socket; });
    EXPECT_TRUE(shared->empty()) << "the child holds sockets of ours:" << test::describe(*shared);

    // Abandons the request and closes its connection, while the child still runs.
    client.reset();
    EXPECT_TRUE(eventually([&] { return server.closed_by_peer() == 1; }, 5s))
        << "the connection never ended at the server";
    work.reset();
    waiter.join();
}

} // namespace
} // namespace pl::api
