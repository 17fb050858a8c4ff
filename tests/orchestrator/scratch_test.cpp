/*
 * Exploratory runs that print timings and recorded data instead of asserting outcomes. The first
 * is a session whose second heartbeat is dropped. The second is a session whose agent executable
 * is already held open for writing. The third is a bare API client sending heartbeats around a
 * dropped one after several gaps.
 */
#include "session_rig.hpp"
#include <gtest/gtest.h>
#include <iostream>
#include <fcntl.h>
#include <unistd.h>
namespace pl::test {
TEST(Scratch, Drops) {
    SessionRig rig;
    Script s;
    s.heartbeats = {reply("waiting"), network_failure()};
    // Setting the CLOSE environment variable makes the start answer close its connection, for
    // comparison with the kept-connection run.
    if (getenv("CLOSE")) s.start.headers = {{"Connection", "close"}};
    // Cancels when the third heartbeat arrives, which is the one after the dropped second
    // heartbeat.
    s.triggers = {{When::Heartbeat, Act::Cancel, 3}};
    rig.start(s);
    rig.finish();
    // Offsets are printed relative to the first arrival; front() needs at least one request to
    // have arrived.
    auto t0 = rig.arrivals().front().at;
    for (auto& a : rig.arrivals()) std::cout << a.path << " " << std::chrono::duration_cast<std::chrono::milliseconds>(a.at - t0).count() << "\n";
    for (auto& p : rig.diagnostics()) std::cout << p << "\n";
    std::cout << rig.server().connections() << " conns " << rig.server().tls_handshakes() << "\n";
}
TEST(Scratch, Txtbusy) {
    SessionRig rig;
    std::filesystem::create_directory(rig.workdir());
    std::filesystem::permissions(rig.workdir(), std::filesystem::perms::owner_all);
    // The executable's path is created and kept open for writing through the whole session, and
    // closed only after finish, so the session meets a file already held open.
    int fd = ::open((rig.workdir() / "meshagent64.exe").c_str(), O_WRONLY|O_CREAT|O_CLOEXEC, 0700);
    Script s;
    // Cancelling on either the offline or the waiting state ends the session whichever way the
    // start goes.
    s.triggers = {{When::Offline, Act::Cancel}, {When::Waiting, Act::Cancel}};
    rig.start(s);
    rig.finish();
    ::close(fd);
    for (auto& p : rig.paths()) std::cout << p << "\n";
    for (auto& p : rig.diagnostics()) std::cout << p << "\n";
}
}
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
namespace pl::test {
TEST(Scratch, ClientDrop) {
    // Each gap gets its own server, io_context and client. The server answers the first heartbeat,
    // drops the second, and has one more waiting reply queued.
    for (int gap : {0, 5, 50, 200}) {
    HttpsServer server(pki::trusted_server());
    server.push(reply("waiting"));
    server.push(network_failure());
    server.push(reply("waiting"));
    boost::asio::io_context io;
    api::ApiClient::Options o{server.base_url(), {}, [] { return api::Identity{"u", "h"}; }};
    o.limits.request_timeout = std::chrono::seconds(5);
    api::ApiClient api(o);
    auto body = [&]() -> boost::asio::awaitable<void> {
        auto r1 = co_await api.heartbeat("s", "t");
        // The pause in milliseconds between the first answer and the heartbeat the server will
        // drop.
        boost::asio::steady_timer t(io, std::chrono::milliseconds(gap));
        co_await t.async_wait(boost::asio::use_awaitable);
        auto t0 = Clock::now();
        auto r2 = co_await api.heartbeat("s", "t");
        std::cout << "gap " << gap << ": " << (r2 ? std::string("ok") : r2.error().text()) << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms, requests " << server.requests().size() << "\n";
    };
    // Rethrowing in the completion handler lets an exception from the coroutine escape io.run()
    // and fail the test.
    boost::asio::co_spawn(io, body(), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    }
}
}
