#pragma once

// A bounded first-in first-out queue between tasks and threads, on Asio.
//
// Closed for the receiver once every Sender is gone (after the items already queued have been
// taken); closed for the senders once the Receiver is gone. `Receiver::wait_ready` completes
// when an item or the close is there and consumes nothing, so a select that gives it up loses
// no item. Every completion runs on the waiting side's own executor.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/own_executor.hpp"

namespace pl {

enum class TrySend { Sent, Full, Closed };

namespace queue_detail {

namespace asio = boost::asio;

struct Waiter {
    std::uint64_t id;
    Wake wake;
};

template <typename T>
struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::uint64_t next_id = 0;
    std::optional<Waiter> reader; // the one receiver waiting for an item or the close
    std::list<Waiter> writers;    // senders waiting for room

    bool readable() const { return !items.empty() || senders == 0; }
};

inline void wake_all(std::list<Waiter>& waiters, boost::system::error_code ec = {}) {
    for (auto& w : waiters) {
        std::move(w.wake)(ec);
    }
    waiters.clear();
}

// Parks a waiter until `ready` holds; cancellable per operation.
template <typename T, typename Park, typename Token>
auto async_park(std::shared_ptr<State<T>> state, Park park, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State<T>> st, Park parker) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            Wake wake = on_own_executor(std::move(handler));
            std::unique_lock lock(st->mutex);
            if (parker.ready(*st)) {
                lock.unlock();
                std::move(wake)(boost::system::error_code{});
                return;
            }
            std::uint64_t id = st->next_id++;
            parker.park(*st, Waiter{id, std::move(wake)});
            if (slot.is_connected()) {
                slot.assign(
                    [weak = std::weak_ptr<State<T>>(st), id, parker](asio::cancellation_type) {
                        if (auto s = weak.lock()) {
                            std::unique_lock l(s->mutex);
                            if (auto w = parker.unpark(*s, id)) {
                                l.unlock();
                                std::move(w->wake)(asio::error::operation_aborted);
                            }
                        }
                    });
            }
        },
        token, std::move(state), std::move(park));
}

template <typename T>
struct ReaderPark {
    bool ready(State<T>& s) const { return s.readable(); }
    void park(State<T>& s, Waiter w) const { s.reader = std::move(w); }
    std::optional<Waiter> unpark(State<T>& s, std::uint64_t id) const {
        if (!s.reader || s.reader->id != id) {
            return std::nullopt;
        }
        return std::exchange(s.reader, std::nullopt);
    }
};

template <typename T>
struct WriterPark {
    bool ready(State<T>& s) const { return !s.receiver_alive || s.items.size() < s.capacity; }
    void park(State<T>& s, Waiter w) const { s.writers.push_back(std::move(w)); }
    std::optional<Waiter> unpark(State<T>& s, std::uint64_t id) const {
        for (auto it = s.writers.begin(); it != s.writers.end(); ++it) {
            if (it->id == id) {
                Waiter w = std::move(*it);
                s.writers.erase(it);
                return w;
            }
        }
        return std::nullopt;
    }
};

} // namespace queue_detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity);

// A sending end; copies are further senders. Not to be used after being moved from.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Never waits.
    TrySend try_send(T value) { return offer(value); }

    // Waits for room; false when the receiver is gone (the value is dropped).
    boost::asio::awaitable<bool> send(T value) {
        for (;;) {
            switch (offer(value)) {
            case TrySend::Sent:
                co_return true;
            case TrySend::Closed:
                co_return false;
            case TrySend::Full:
                break;
            }
            co_await queue_detail::async_park(state_, queue_detail::WriterPark<T>{},
                                              boost::asio::use_awaitable);
        }
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
    explicit Sender(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}

    // Takes `value` only when it is queued.
    TrySend offer(T& value) {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) {
            return TrySend::Closed;
        }
        if (state_->items.size() >= state_->capacity) {
            return TrySend::Full;
        }
        state_->items.push_back(std::move(value));
        auto reader = std::exchange(state_->reader, std::nullopt);
        lock.unlock();
        if (reader) {
            std::move(reader->wake)(boost::system::error_code{});
        }
        return TrySend::Sent;
    }

    void release() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        std::optional<queue_detail::Waiter> reader;
        if (--state_->senders == 0) {
            reader = std::exchange(state_->reader, std::nullopt);
        }
        lock.unlock();
        if (reader) {
            std::move(reader->wake)(boost::system::error_code{});
        }
        state_.reset();
    }

    std::shared_ptr<queue_detail::State<T>> state_;
};

// The one receiving end.
template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Whether a receive would complete at once (an item, or the close).
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->readable();
    }

    // Takes the next item without waiting; nothing when the queue is empty (or closed).
    std::optional<T> try_receive() {
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty()) {
            return std::nullopt;
        }
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        auto writers = std::move(state_->writers);
        state_->writers.clear();
        lock.unlock();
        queue_detail::wake_all(writers);
        return value;
    }

    // Waits for the next item; nothing once the queue is empty and every sender is gone.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto item = try_receive()) {
                co_return item;
            }
            if (closed()) {
                co_return std::nullopt;
            }
            co_await wait_ready();
        }
    }

    // Completes when an item or the close is there; takes nothing. Cancellable.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto wait_ready(Token&& token = {}) {
        return queue_detail::async_park(state_, queue_detail::ReaderPark<T>{},
                                        std::forward<Token>(token));
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
    explicit Receiver(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}

    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.empty() && state_->senders == 0;
    }

    void release() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        state_->receiver_alive = false;
        std::deque<T> dropped = std::move(state_->items);
        state_->items.clear();
        auto writers = std::move(state_->writers);
        state_->writers.clear();
        lock.unlock();
        queue_detail::wake_all(writers);
        state_.reset();
    }

    std::shared_ptr<queue_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<queue_detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace pl
