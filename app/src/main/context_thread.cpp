#include "main/context_thread.hpp"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace pl {
namespace {

#if defined(_WIN32)
DWORD WINAPI thread_entry(LPVOID data) {
    (*static_cast<std::function<void()>*>(data))();
    return 0;
}
#else
void* thread_entry(void* data) {
    (*static_cast<std::function<void()>*>(data))();
    return nullptr;
}
#endif

} // namespace

Expected<Ok, ThreadStartError> run_on_own_thread(std::size_t stack_bytes,
                                                 std::function<void()> body) {
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, stack_bytes, &thread_entry, &body,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return fail(ThreadStartError{"error " + std::to_string(GetLastError())});
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(&thread, &attributes, &thread_entry, &body);
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        return fail(ThreadStartError{std::strerror(rc)});
    }
    pthread_join(thread, nullptr);
#endif
    return Ok{};
}

} // namespace pl
