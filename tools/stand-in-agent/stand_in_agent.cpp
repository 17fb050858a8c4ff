// Stands in for the real remote-management agent, which is not part of this repository:
// started with the one argument "run" it stays running until it is killed.
#include <chrono>
#include <string_view>
#include <thread>

namespace {

template <typename Char>
int run(int argc, Char** argv, std::basic_string_view<Char> run_argument) {
    if (argc != 2 || argv[1] != run_argument) {
        return 2;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

} // namespace

#if defined(_WIN32)
// Built with -municode, a Windows program starts at wmain.
int wmain(int argc, wchar_t** argv) {
    return run<wchar_t>(argc, argv, L"run");
}
#else
int main(int argc, char** argv) {
    return run<char>(argc, argv, "run");
}
#endif
