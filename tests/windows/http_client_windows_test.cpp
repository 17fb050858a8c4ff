// A process that another part of the program starts while a request runs, with handle
// inheritance on, must get no socket of the client's: a copy there would keep the connection
// open after the client has closed it.
#include <chrono>
#include <memory>
#include <thread>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "eventually.hpp"
#include "https_server.hpp"
#include "run_program.hpp"
#include "scratch_folder.hpp"

namespace pl::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Answer;
using test::eventually;
using test::HttpsServer;

// The recorder, started with every inheritable handle of ours; ended when dropped.
class InheritingChild {
public:
    explicit InheritingChild(const std::filesystem::path& folder) {
        const std::wstring program = test::windows_path(PL_RECORDER_EXE);
        std::wstring line = L"\"" + program + L"\" run";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           folder.c_str(), &startup, &started)) {
            CloseHandle(started.hThread);
            process_ = started.hProcess;
        }
    }
    ~InheritingChild() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
    }
    InheritingChild(const InheritingChild&) = delete;
    InheritingChild& operator=(const InheritingChild&) = delete;

    bool running() const {
        return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
    }

private:
    HANDLE process_ = nullptr;
};

TEST(HttpClientHandles, AChildStartedMidRequestLeavesTheClientsCloseToReachTheServer) {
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
    ASSERT_TRUE(server.wait_for_requests(1, 20s));

    test::ScratchFolder folder;
    InheritingChild child(folder.path());
    ASSERT_TRUE(child.running());
    client.reset(); // abandons the request and closes its connection

    EXPECT_TRUE(eventually([&] { return server.closed_by_peer() == 1; }, 10s))
        << "the connection never ended at the server";
    EXPECT_TRUE(child.running());
    work.reset();
    waiter.join();
}

} // namespace
} // namespace pl::api
