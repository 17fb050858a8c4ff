/*
 * Checks the command-line parser directly, through a table of argument lines and their expected
 * outcomes, and then checks the built program run as a child process: its one error line, its exit
 * status and its silence on standard output. args_of turns a space-separated line into the
 * Argument list that parse_args takes, with the program name first. walkin and permanent build the
 * CommandLine values that the table compares against. On Windows, two more tests cover an argument
 * with an unpaired surrogate and a start-up that ends with status 101.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "main/cli.hpp"
#include "run_program.hpp"

namespace pl {
namespace {

// The line is split on whitespace only, so no quoting is possible, and an empty line yields just
// the program-name entry. Every word gets true as its second field, which
// ArgumentThatIsNotUnicodeMatchesNoOption sets to false.
std::vector<Argument> args_of(const std::string& line) {
    std::vector<Argument> args{{"pl-helpdock", true}};
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        args.push_back({word, true});
    }
    return args;
}

// The second member is the self-test flag; permanent always leaves it false.
CommandLine walkin(bool self_test = false) {
    return {Walkin{}, self_test};
}
CommandLine permanent(std::string id) {
    return {Permanent{std::move(id)}, false};
}

// outcome holds either the CommandLine the parse must produce or the CliError it must fail with.
struct Case {
    const char* args;
    std::variant<CommandLine, CliError> outcome;
};

// Rules that the rows pin down: a later --mode or --install-id replaces an earlier one
// ("--install-id=a --install-id=b" gives "b"). An empty install id is reported before the mode is
// checked ("--mode=bogus --install-id=" gives EmptyInstallId). An unknown flag wins over a bad
// mode that follows it. Mode names are case-sensitive. "--mode walkin" as two words is an unknown
// flag. The value is everything after the first '=', so "a=b" stays whole.
const Case kCases[] = {
    {"", walkin()},
    {"--mode=walkin", walkin()},
    {"--mode=permanent --install-id=abc", permanent("abc")},
    {"--install-id=abc --mode=permanent", permanent("abc")},
    {"--mode=permanent", MissingInstallId{}},
    {"--install-id=abc", UnexpectedInstallId{}},
    {"--mode=permanent --install-id=", EmptyInstallId{}},
    {"--mode=bogus --install-id=", EmptyInstallId{}},
    {"--mode=bogus --install-id=abc", UnexpectedInstallId{}},
    {"--mode=bogus", UnknownMode{"bogus"}},
    {"--mode=", UnknownMode{""}},
    {"--mode=Walkin", UnknownMode{"Walkin"}},
    {"--mode walkin", UnknownFlag{"--mode"}},
    {"--mode=permanent --install-id=a --install-id=b", permanent("b")},
    {"--mode=permanent --install-id=a --install-id=", EmptyInstallId{}},
    {"--mode=permanent --mode=walkin", walkin()},
    {"--self-test --bogus", UnknownFlag{"--bogus"}},
    {"--bogus --mode=", UnknownFlag{"--bogus"}},
    {"--self-test --mode=permanent", MissingInstallId{}},
    {"--self-test --self-test", walkin(true)},
    {"--self-test=yes", UnknownFlag{"--self-test=yes"}},
    {"--mode=--install-id=abc", UnknownMode{"--install-id=abc"}},
    {"--Self-test", UnknownFlag{"--Self-test"}},
    {"--mode=permanent --install-id=a=b", permanent("a=b")},
};

// All rows run in one test, so SCOPED_TRACE names the failing row. An ASSERT failure ends the
// whole test, which leaves the rows after it unchecked.
TEST(ParseArgs, EveryCaseOfTheTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("arguments: ") + c.args);
        auto got = parse_args(args_of(c.args));
        if (const auto* want = std::get_if<CommandLine>(&c.outcome)) {
            ASSERT_TRUE(got.has_value()) << cli_error_text(got.error());
            EXPECT_EQ(*got, *want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<CliError>(c.outcome));
        }
    }
}

// The false marks this argument as not convertible, so even though its text spells a known option,
// it is reported as an unknown flag carrying that text.
TEST(ParseArgs, ArgumentThatIsNotUnicodeMatchesNoOption) {
    std::vector<Argument> args{{"pl-helpdock", true}, {"--self-test", false}};
    auto got = parse_args(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), CliError{UnknownFlag{"--self-test"}});
}

// Values are quoted as they are, with no escaping, which is why "--x='y'" gives nested quotes.
TEST(CliErrorText, FixedTexts) {
    EXPECT_EQ(cli_error_text(MissingInstallId{}), "--install-id is required when --mode=permanent");
    EXPECT_EQ(cli_error_text(UnexpectedInstallId{}),
              "--install-id is only valid with --mode=permanent");
    EXPECT_EQ(cli_error_text(EmptyInstallId{}), "--install-id value cannot be empty");
    EXPECT_EQ(cli_error_text(UnknownMode{"bogus"}),
              "unknown mode 'bogus' (expected walkin or permanent)");
    EXPECT_EQ(cli_error_text(UnknownMode{""}), "unknown mode '' (expected walkin or permanent)");
    EXPECT_EQ(cli_error_text(UnknownFlag{"--x='y'"}), "unknown flag '--x='y''");
}

// The program itself: the one "error: " line on standard error, status 2, nothing else.
TEST(Program, CommandLineErrorIsOneLineAndStatusTwo) {
    struct Run {
        std::vector<std::string> args;
        std::string err;
    };
    // Each expected line is "error: " plus the matching cli_error_text and a newline. In the last
    // run, the two bytes that are not valid UTF-8 each come back as one replacement character.
    const Run runs[] = {
        {{"--mode=bogus"}, "error: unknown mode 'bogus' (expected walkin or permanent)\n"},
        {{"--mode="}, "error: unknown mode '' (expected walkin or permanent)\n"},
        {{"--mode=permanent"}, "error: --install-id is required when --mode=permanent\n"},
        {{"--self-test", "--bogus"}, "error: unknown flag '--bogus'\n"},
        {{"--self-test", "--mode=permanent"},
         "error: --install-id is required when --mode=permanent\n"},
        {{"--x\xff\xfey"}, "error: unknown flag '--x\xEF\xBF\xBD\xEF\xBF\xBDy'\n"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args.front());
        auto result = test::run_program(PL_HELPDOCK_EXE, run.args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.err, run.err);
        EXPECT_EQ(result.out, "");
    }
}

// Standard error is either a pipe whose reading end is closed or no descriptor at all; in both
// cases status 2 must survive.
TEST(Program, ClosedOrMissingStandardErrorIsNotAnError) {
    // The line is dropped; the program neither dies of it nor changes its status.
    for (auto sink : {test::Sink::ClosedPipe, test::Sink::Missing}) {
        auto result = test::run_program(PL_HELPDOCK_EXE, {"--mode=bogus"}, {.err = sink});
        EXPECT_EQ(result.exit_status, 2);
    }
}

#if defined(_WIN32)
// 0xD800 is a high surrogate with no low surrogate after it, so the argument cannot be converted
// exactly; the echoed flag shows one replacement character in its place.
TEST(Program, ArgumentWithAnUnpairedSurrogateMatchesNoOption) {
    const std::wstring lone_high = std::wstring(L"--x") + wchar_t(0xD800) + L"y";
    auto result = test::run_program_wide(PL_HELPDOCK_EXE, {lone_high});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "error: unknown flag '--x\xEF\xBF\xBDy'\n");
}

// No web view can be built into the Windows program here, so its start-up cannot go on: every
// run ends at once with the line and 101, whatever the session is doing meanwhile.
TEST(Program, WithoutAWebViewTheStartUpEndsWithStatus101) {
    // Three runs show that the outcome does not vary from one start to the next.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        auto result = test::run_program(PL_HELPDOCK_EXE, {});
        EXPECT_EQ(result.exit_status, 101);
        EXPECT_TRUE(result.err.ends_with("building the window shell failed: cannot create window: "
                                         "no web view is built into this program\n"))
            << result.err;
        EXPECT_EQ(result.out, "");
    }
}
#endif

} // namespace
} // namespace pl
