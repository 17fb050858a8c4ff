#pragma once

// Completing an Asio handler from another thread (the HTTP engine's, the window's, a queue's
// sender): the handler runs on its own executor, which counts it as work meanwhile so its run
// time does not run dry.
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace pl {

using Wake = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A callable that hands its arguments to `handler` on the handler's executor.
template <typename Handler>
auto on_own_executor(Handler handler) {
    namespace asio = boost::asio;
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    return [h = std::move(handler), work](auto... results) mutable {
        asio::post(work, [h = std::move(h), ... r = std::move(results)]() mutable {
            std::move(h)(std::move(r)...);
        });
    };
}

} // namespace pl
