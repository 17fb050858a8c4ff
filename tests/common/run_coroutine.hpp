#pragma once

#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

} // namespace pl::test
