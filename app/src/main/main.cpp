// Entry point: read the command line, then run the self-test or start the program.
#include <vector>

#include "common/utf8.hpp"
#include "main/cli.hpp"
#include "main/self_test.hpp"
#include "main/startup.hpp"
#include "platform/console.hpp"

namespace {

using pl::platform::Stream;

int run(const std::vector<pl::Argument>& args) {
    pl::platform::prepare_standard_streams();

    auto command_line = pl::parse_args(args);
    // A bad command line exits with status 2 before any self-test or window starts.
    if (!command_line) {
        pl::platform::write_line(Stream::Err, "error: " + pl::cli_error_text(command_line.error()));
        return 2;
    }
    if (command_line->self_test) {
        return pl::run_self_test();
    }
    // start_program never returns, so run needs no status after it.
    pl::start_program(command_line->mode);
}

} // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    std::vector<pl::Argument> args;
    for (int i = 0; i < argc; ++i) {
        std::wstring_view w(argv[i]);
        bool valid = false;
        std::string text = pl::utf8::from_utf16(
            std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()), &valid);
        args.push_back({std::move(text), valid});
    }
    return run(args);
}
#else
int main(int argc, char** argv) {
    std::vector<pl::Argument> args;
    for (int i = 0; i < argc; ++i) {
        std::string_view bytes(argv[i]);
        // The repaired text and the strict verdict come from the same raw bytes, so a non-UTF-8
        // argument still shows readably in an unknown-flag error.
        args.push_back({pl::utf8::lossy(bytes), pl::utf8::is_valid(bytes)});
    }
    return run(args);
}
#endif
