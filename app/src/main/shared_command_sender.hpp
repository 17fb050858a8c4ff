/*
 * Shares the UI command sender between the shell's hooks behind a mutex that refuses all later
 * access once a holder's scope was left by an exception.
 */
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "common/expected.hpp"
#include "common/queue.hpp"
#include "orchestrator/messages.hpp"

namespace pl {

struct LockPoisoned {
    std::string text() const { return "lock poisoned"; }
};

// A value behind a mutex that stays refused once a holder failed (threw) while holding it.
template <typename T>
class PoisonableMutex {
public:
    explicit PoisonableMutex(T value) : value_(std::move(value)) {}

    class Guard {
    public:
        explicit Guard(PoisonableMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        // A count above the one taken at construction means this guard is being destroyed by a new
        // exception's unwinding. A moved-from guard no longer owns the lock, so only the last
        // holder can poison.
        ~Guard() {
            if (owner_ != nullptr && lock_.owns_lock() &&
                std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_ = true;
            }
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Expected<Guard, LockPoisoned> lock() {
        Guard guard(*this);
        // Poison is read with the mutex held. On refusal the guard is released at return with no
        // exception in flight, so it adds no poison.
        if (poisoned_) {
            return fail(LockPoisoned{});
        }
        return guard;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

// The command queue's sending end for the shell's two hooks.
using SharedCommandSender = std::shared_ptr<PoisonableMutex<Sender<UiCommand>>>;

} // namespace pl
