/*
 * Runs a function on a new thread with a chosen stack size, using Windows or POSIX threads, and
 * blocks until it ends. The caller's ThreadJob is the thread's only argument. run_job stores there
 * the text of anything the body throws, and after the join that text turns the result into
 * Aborted.
 */
#include "main/context_thread.hpp"

#include <cstring>
#include <exception>
#include <optional>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace pl {
namespace {

// What the thread runs, and how it ended.
struct ThreadJob {
    std::function<void()> body;
    std::optional<std::string> escaped; // an exception's text
};

// Catching here keeps any exception from crossing the system's thread entry point.
void run_job(void* data) {
    auto* job = static_cast<ThreadJob*>(data);
    try {
        job->body();
    } catch (const std::exception& error) {
        job->escaped = error.what();
    } catch (...) {
        job->escaped = "unknown exception";
    }
}

#if defined(_WIN32)
DWORD WINAPI thread_entry(LPVOID data) {
    run_job(data);
    return 0;
}
#else
void* thread_entry(void* data) {
    run_job(data);
    return nullptr;
}
#endif

ThreadFailure not_started(std::string detail) {
    return {ThreadFailure::Kind::NotStarted, std::move(detail)};
}

} // namespace

Expected<Ok, ThreadFailure> run_on_own_thread(std::size_t stack_bytes, std::function<void()> body) {
    ThreadJob job{std::move(body), std::nullopt};
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, stack_bytes, &thread_entry, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return fail(not_started("error " + std::to_string(GetLastError())));
    }
    // Waiting before returning keeps job, which lives on this frame, alive while the thread still
    // uses it.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    // A refused stack size skips creation, and its error code is reported like a refused thread.
    if (rc == 0) {
        rc = pthread_create(&thread, &attributes, &thread_entry, &job);
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        return fail(not_started(std::strerror(rc)));
    }
    pthread_join(thread, nullptr);
#endif
    if (job.escaped) {
        return fail(ThreadFailure{ThreadFailure::Kind::Aborted, *job.escaped});
    }
    return Ok{};
}

} // namespace pl
