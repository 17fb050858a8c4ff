// The command line: the input split at NUL bytes into the arguments, the program's path
// first, each made into an Argument the way main does on POSIX.
#include "main/cli.hpp"

#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

using pl::fuzz::require;

// Only three argument forms count as options: "--mode=" and "--install-id=" are matched as
// prefixes, so any value may follow the equals sign, while "--self-test" must match whole.
bool is_option(std::string_view text) {
    return text.starts_with("--mode=") || text.starts_with("--install-id=") ||
           text == "--self-test";
}

// Index 0 is skipped because it is the program's path; every later argument must be valid UTF-8
// and an option, and a Permanent mode must carry a nonempty install id.
void check_accepted(const std::vector<pl::Argument>& args, const pl::CommandLine& line) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        require(args[i].is_unicode && is_option(args[i].text), "only options are accepted");
    }
    if (const auto* permanent = std::get_if<pl::Permanent>(&line.mode)) {
        require(!permanent->install_id.empty(), "a permanent install id is never empty");
    }
}

void check_refused(const std::vector<pl::Argument>& args, const pl::CliError& error) {
    require(!pl::cli_error_text(error).empty(), "every error has a text");
    // The flag is compared with the lossy text, so an argument with invalid UTF-8 is found by its
    // replaced form; index 0 never counts.
    if (const auto* flag = std::get_if<pl::UnknownFlag>(&error)) {
        bool named = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            named = named || args[i].text == flag->argument;
        }
        require(named, "an unknown flag is one of the arguments");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<pl::Argument> args;
    // Splitting yields one more piece than there are NUL bytes, so even empty input gives one
    // empty argument, the program's path; each keeps whether its raw bytes were valid UTF-8.
    for (const auto piece : pl::fuzz::split(pl::fuzz::text_of(data, size), '\0')) {
        args.push_back({pl::utf8::lossy(piece), pl::utf8::is_valid(piece)});
    }
    const auto parsed = pl::parse_args(args);
    if (parsed) {
        check_accepted(args, *parsed);
    } else {
        check_refused(args, parsed.error());
    }
    return 0;
}
