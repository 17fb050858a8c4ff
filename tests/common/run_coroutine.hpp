#pragma once

#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace pl::test {

// Runs `body` to completion on a fresh io_context; its exception, if any, reaches the test.
inline void run_to_completion(const std::function<boost::asio::awaitable<void>()>& body) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();
}

// Runs `task` on a thread pool, as the program's run time does, and waits for its result.
template <typename T>
T run_on_pool(boost::asio::awaitable<T> task) {
    boost::asio::thread_pool pool(4);
    auto done = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    return done.get();
}

} // namespace pl::test
