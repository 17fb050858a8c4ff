// The decoding of the page's messages: what passes as a call, and what is refused with or
// without a call id to reject.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_message.hpp"

namespace pl::shell {
namespace {

using Kind = PageMessageRefusal::Kind;

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// A message of exactly `size` bytes: {"id":<id>,"cmd":"x","args":{"pad":"xxx…"}}.
std::string padded(std::size_t size, std::uint64_t id) {
    // head is 36 bytes for a one-digit id and tail is 3, so padded(n, 4) carries n - 36 padding
    // bytes (the at-the-size-limit case expects exactly that). size must exceed head plus tail, or
    // the unsigned subtraction wraps.
    std::string head = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"x\",\"args\":{\"pad\":\"";
    std::string tail = "\"}}";
    return head + repeat('x', size - head.size() - tail.size()) + tail;
}

// args holding `arrays` nested arrays: the message is arrays + 2 levels deep.
std::string nested(std::size_t arrays, std::uint64_t id) {
    // With kPageMessageMaxDepth - 2 arrays the message reaches the depth limit exactly and
    // decodes; one array more is refused as too deep.
    return "{\"id\":" + std::to_string(id) +
           ",\"cmd\":\"x\",\"args\":{\"a\":" + repeat('[', arrays) + repeat(']', arrays) + "}}";
}

// A decode expected to succeed; args holds the compact text that the decoded args' dump() must
// equal.
struct Call {
    std::uint64_t id;
    std::string command;
    std::string args; // compact JSON
};

struct Case {
    std::string what;
    std::string text;
    // Holding a Call means the text must decode; holding a refusal means the decode must fail with
    // that kind and call id.
    std::variant<Call, PageMessageRefusal> expected;
};

// The listen args are expected with keys sorted, handler before target, rather than as posted,
// because args are compared through dump().
std::vector<Case> cases() {
    // What the bridge posts for the status page's subscription, with the id it would use.
    const std::string listen =
        R"({"id":7,"cmd":"plugin:event|listen","args":{"event":"state-update",)"
        R"("target":{"kind":"Any"},"handler":3}})";
    // The id straddles the size limit: its first digits alone must not name a call.
    std::string split_id = "{\"cmd\":\"x\",\"pad\":\"";
    // The fixed prefix is 18 bytes, so the first kPageMessageMaxBytes bytes end nine bytes into
    // the tail, at "id":12. A decoder reading only up to the limit would take 12 as the id, and
    // the case expects no id at all.
    split_id += repeat('x', kPageMessageMaxBytes - split_id.size() - 9) + "\",\"id\":123456}";

    // Cases come in groups: accepted calls, size and depth refusals, non-JSON or non-object text,
    // then bad ids, commands and args. 20,000 bracket pairs stay under the size limit and are
    // refused as too deep, while 200,000 exceed it; both keep the id read before the nesting. An
    // id read before a fault is kept ("cut off" keeps 4), but an unfinished id or one after deep
    // nesting is not. Duplicate keys go by the last, so a later null id is refused.
    return {
        {"a call", R"({"id":1,"cmd":"cancel","args":{}})", Call{1, "cancel", "{}"}},
        {"the bridge's listen", listen,
         Call{7, "plugin:event|listen",
              R"({"event":"state-update","handler":3,"target":{"kind":"Any"}})"}},
        {"no args", R"({"id":2,"cmd":"cancel"})", Call{2, "cancel", "{}"}},
        {"id 0", R"({"id":0,"cmd":"x","args":{}})", Call{0, "x", "{}"}},
        {"largest id", R"({"id":18446744073709551615,"cmd":"x"})",
         Call{18446744073709551615u, "x", "{}"}},
        {"the last id wins", R"({"id":1,"id":2,"cmd":"x"})", Call{2, "x", "{}"}},
        {"text kept as UTF-8", "{\"id\":5,\"cmd\":\"echo\",\"args\":{\"t\":\"<b>\\u2026</b>\"}}",
         Call{5, "echo", "{\"t\":\"<b>\u2026</b>\"}"}},
        {"at the depth limit", nested(kPageMessageMaxDepth - 2, 3),
         Call{3, "x",
              "{\"a\":" + repeat('[', kPageMessageMaxDepth - 2) +
                  repeat(']', kPageMessageMaxDepth - 2) + "}"}},
        {"at the size limit", padded(kPageMessageMaxBytes, 4),
         Call{4, "x", "{\"pad\":\"" + repeat('x', kPageMessageMaxBytes - 36) + "\"}"}},

        {"one level too deep", nested(kPageMessageMaxDepth - 1, 3),
         PageMessageRefusal{Kind::TooDeep, 3}},
        {"20,000 levels", nested(20'000, 9), PageMessageRefusal{Kind::TooDeep, 9}},
        {"200,000 levels",
         "{\"id\":99,\"cmd\":\"nope\",\"args\":" + repeat('[', 200'000) + repeat(']', 200'000) +
             "}",
         PageMessageRefusal{Kind::TooLarge, 99}},
        {"too deep before the id",
         "{\"cmd\":\"x\",\"args\":" + repeat('[', 40) + repeat(']', 40) + ",\"id\":10}",
         PageMessageRefusal{Kind::TooDeep, std::nullopt}},
        {"a deep id", "{\"id\":" + repeat('[', 40) + repeat(']', 40) + "}",
         PageMessageRefusal{Kind::TooDeep, std::nullopt}},
        {"one byte too large", padded(kPageMessageMaxBytes + 1, 4),
         PageMessageRefusal{Kind::TooLarge, 4}},
        {"too large, id cut off at the limit", split_id,
         PageMessageRefusal{Kind::TooLarge, std::nullopt}},
        {"too large, id beyond the limit",
         "{\"cmd\":\"x\",\"pad\":\"" + repeat('x', kPageMessageMaxBytes) + "\",\"id\":5}",
         PageMessageRefusal{Kind::TooLarge, std::nullopt}},

        {"empty", "", PageMessageRefusal{Kind::NotJson, std::nullopt}},
        {"garbage", "nope", PageMessageRefusal{Kind::NotJson, std::nullopt}},
        {"cut off", R"({"id":4,"cmd":"x","args":{})", PageMessageRefusal{Kind::NotJson, 4}},
        {"cut off in the id", R"({"id":4)", PageMessageRefusal{Kind::NotJson, std::nullopt}},
        {"trailing text", R"({"id":4,"cmd":"x"} more)", PageMessageRefusal{Kind::NotJson, 4}},
        {"bad UTF-8", "{\"id\":11,\"cmd\":\"x\",\"args\":{\"t\":\"\xff\"}}",
         PageMessageRefusal{Kind::NotJson, 11}},
        {"an array", "[]", PageMessageRefusal{Kind::NotAnObject, std::nullopt}},
        {"a deep array", repeat('[', 40) + repeat(']', 40),
         PageMessageRefusal{Kind::NotAnObject, std::nullopt}},
        {"a string", R"("text")", PageMessageRefusal{Kind::NotAnObject, std::nullopt}},
        {"a number", "42", PageMessageRefusal{Kind::NotAnObject, std::nullopt}},
        {"null", "null", PageMessageRefusal{Kind::NotAnObject, std::nullopt}},

        {"no id", R"({"cmd":"x","args":{}})", PageMessageRefusal{Kind::NoCallId, std::nullopt}},
        {"negative id", R"({"id":-1,"cmd":"x"})", PageMessageRefusal{Kind::NoCallId, std::nullopt}},
        {"fractional id", R"({"id":1.5,"cmd":"x"})",
         PageMessageRefusal{Kind::NoCallId, std::nullopt}},
        {"text id", R"({"id":"1","cmd":"x"})", PageMessageRefusal{Kind::NoCallId, std::nullopt}},
        {"id beyond 64 bits", R"({"id":18446744073709551616,"cmd":"x"})",
         PageMessageRefusal{Kind::NoCallId, std::nullopt}},
        {"an invalid id after a valid one", R"({"id":1,"id":null,"cmd":"x"})",
         PageMessageRefusal{Kind::NoCallId, std::nullopt}},

        {"no command", R"({"id":6,"args":{}})", PageMessageRefusal{Kind::NoCommand, 6}},
        {"numeric command", R"({"id":6,"cmd":5})", PageMessageRefusal{Kind::NoCommand, 6}},

        {"args an array", R"({"id":8,"cmd":"x","args":[1]})",
         PageMessageRefusal{Kind::ArgumentsNotAnObject, 8}},
        {"args null", R"({"id":8,"cmd":"x","args":null})",
         PageMessageRefusal{Kind::ArgumentsNotAnObject, 8}},
        {"args text", R"({"id":8,"cmd":"x","args":"{}"})",
         PageMessageRefusal{Kind::ArgumentsNotAnObject, 8}},
    };
}

// Successful cases compare id, command and dumped args; refusals compare kind and call id.
TEST(PageMessage, DecodesCallsAndRefusesEverythingElse) {
    for (const Case& c : cases()) {
        auto decoded = decode_page_message(c.text);
        if (const Call* call = std::get_if<Call>(&c.expected)) {
            // When a success case fails, the refusal's text is printed, and the ASSERT stops the
            // whole loop at that case.
            ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().text();
            EXPECT_EQ(decoded->id, call->id) << c.what;
            EXPECT_EQ(decoded->command, call->command) << c.what;
            EXPECT_EQ(decoded->args.dump(), call->args) << c.what;
            continue;
        }
        // The first case that decodes when it should not ends the test, since every case shares
        // this one loop.
        ASSERT_FALSE(decoded) << c.what;
        const auto& expected = std::get<PageMessageRefusal>(c.expected);
        EXPECT_EQ(decoded.error().kind, expected.kind) << c.what << ": " << decoded.error().text();
        EXPECT_EQ(decoded.error().call_id, expected.call_id) << c.what;
    }
}

// Each kind has a fixed one-line message, and the limits appear in it as the numbers 65536 and 32.
TEST(PageMessage, EachRefusalIsOneLineOfText) {
    struct Text {
        Kind kind;
        const char* text;
    };
    for (const Text& t : {
             Text{Kind::TooLarge, "page message larger than 65536 bytes"},
             Text{Kind::TooDeep, "page message nested deeper than 32 levels"},
             Text{Kind::NotJson, "page message is not JSON"},
             Text{Kind::NotAnObject, "page message is not a JSON object"},
             Text{Kind::NoCallId, "page message has no valid call id"},
             Text{Kind::NoCommand, "page message has no valid command name"},
             Text{Kind::ArgumentsNotAnObject, "command arguments are not a JSON object"},
         }) {
        // The extra parentheses keep the braced initializer's comma from splitting the macro's
        // arguments.
        EXPECT_EQ((PageMessageRefusal{t.kind, std::nullopt}.text()), t.text);
    }
}

} // namespace
} // namespace pl::shell
