// Starts a program (the recorder, in the agent's place) through the platform layer, with the
// one argument "run" in the given folder, and then stays running like the real program does,
// so a test can kill it with its agent still running.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace {

template <typename Char>
int start_and_stay(int argc, Char** argv) {
    if (argc != 3) {
        std::fputs("usage: pl_test_spawner PROGRAM FOLDER\n", stderr);
        return 2;
    }
    const std::string args[] = {"run"};
    auto child = pl::platform::spawn_silenced(argv[1], args, argv[2]);
    if (!child) {
        std::fprintf(stderr, "spawn failed: %s\n", child.error().message().c_str());
        return 1;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

} // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    return start_and_stay(argc, argv);
}
#else
int main(int argc, char** argv) {
    return start_and_stay(argc, argv);
}
#endif
