#pragma once

// What the fixtures' servers share: a TCP listener on 127.0.0.1 and a thread of its own from
// start() to stop(). Each accepted connection becomes a T (anything with close()) on a strand
// of its own, as awaitable operators want, and is served by a coroutine. stop() closes the
// listener and every live connection, which lets each coroutine finish, so the thread ends
// with nothing leaked.
#include <atomic>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pl::test {

template <typename T>
class Listener {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Make = std::function<std::shared_ptr<T>(Socket)>;
    using Serve = std::function<boost::asio::awaitable<void>(std::shared_ptr<T>)>;

    // Port 0 picks a free one.
    explicit Listener(std::uint16_t port = 0) {
        namespace asio = boost::asio;
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol());
        keep_from_children(acceptor_.native_handle());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

    void start(Make make, Serve serve) {
        boost::asio::co_spawn(io_, accept_loop(std::move(make), std::move(serve)), rethrow);
        thread_ = std::thread([this] { io_.run(); });
    }

    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        boost::asio::post(io_, [this] {
            stopping_ = true;
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& weak : live_) {
                if (auto connection = weak.lock()) {
                    connection->close();
                }
            }
        });
        thread_.join();
    }

private:
    // Asio makes its sockets without close-on-exec; a test that starts a child mid-request
    // must find no socket of the fixtures in it, only what the code under test gave it.
    static void keep_from_children(int fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }

    static void rethrow(std::exception_ptr error) {
        if (error) {
            std::rethrow_exception(error);
        }
    }

    boost::asio::awaitable<void> accept_loop(Make make, Serve serve) {
        namespace asio = boost::asio;
        while (!stopping_) {
            auto [ec, socket] = co_await acceptor_.async_accept(
                asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
            if (ec || stopping_) {
                continue;
            }
            ++accepted_;
            keep_from_children(socket.native_handle());
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            auto executor = socket.get_executor();
            auto connection = make(std::move(socket));
            std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
            live_.push_back(connection);
            asio::co_spawn(executor, serve(std::move(connection)), rethrow);
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    // Touched on the listener's thread only.
    bool stopping_ = false;
    std::vector<std::weak_ptr<T>> live_;
};

} // namespace pl::test
