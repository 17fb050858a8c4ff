#pragma once

// One message the page's bridge posted: {"id":<call id>,"cmd":<name>,"args":<object>}.
// The page's text is checked for size and depth before any tree is built from it, so no
// message can make the window thread recurse deeply or work for long.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace pl::shell {

// The bridge's messages are a few hundred bytes and a few levels deep.
inline constexpr std::size_t kPageMessageMaxBytes = 64 * 1024;
// Objects and arrays, the message itself included.
inline constexpr std::size_t kPageMessageMaxDepth = 32;

struct PageCall {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args; // always an object; {} when the message has none
};

struct PageMessageRefusal {
    enum class Kind {
        TooLarge,
        TooDeep,
        NotJson,
        NotAnObject,
        NoCallId,
        NoCommand,
        ArgumentsNotAnObject,
    };
    Kind kind;
    // The call to reject, when the message names one; otherwise the message is dropped.
    std::optional<std::uint64_t> call_id;

    std::string text() const;
    bool operator==(const PageMessageRefusal&) const = default;
};

Expected<PageCall, PageMessageRefusal> decode_page_message(std::string_view text);

} // namespace pl::shell
