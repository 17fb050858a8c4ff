// Messages the page posts to the shell: any text, checked for size and depth first, then
// decoded into a call. What it decodes is compared with a plain parse of the same text.
#include "shell/page_message.hpp"

#include <string>

#include "fuzz_check.hpp"

namespace {

using pl::fuzz::require;
using pl::shell::PageMessageRefusal;
using Json = nlohmann::json;
using Kind = PageMessageRefusal::Kind;

// Only an unsigned integer counts as an id: a missing id, a negative number, a float or a string
// all give nullopt, so {"id":-1} has no id here.
std::optional<std::uint64_t> id_of(const Json& message) {
    const auto it = message.find("id");
    if (it == message.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

void check_call(std::string_view text, const pl::shell::PageCall& call) {
    require(text.size() <= pl::shell::kPageMessageMaxBytes, "an accepted message is small");
    require(call.args.is_object(), "arguments are an object");
    // With no callback and exceptions off, text that fails to parse becomes a discarded value,
    // which then fails the object check below.
    const Json message = Json::parse(text.begin(), text.end(), nullptr, false);
    require(message.is_object(), "an accepted message is a JSON object");
    require(id_of(message) == call.id, "the call id is the message's id");
    // The at call requires a cmd member to be present in any accepted message.
    require(message.at("cmd") == call.command, "the command is the message's cmd");
    const auto args = message.find("args");
    // A missing args member must match an empty argument object in the call.
    require(args == message.end() ? call.args.empty() : *args == call.args,
            "the arguments are the message's args");
}

// Within the limits, a plain parse may build the tree: it says what the refusal should be.
void check_refusal(std::string_view text, const PageMessageRefusal& refusal) {
    require(!refusal.text().empty(), "every refusal has a text");
    // The size rule holds both ways: every message over the limit is TooLarge, and no message
    // within it is.
    require((refusal.kind == Kind::TooLarge) == (text.size() > pl::shell::kPageMessageMaxBytes),
            "exactly a message over the limit is too large");
    // The plain parse below has no size or depth limits, so these two refusals are not compared
    // with it.
    if (refusal.kind == Kind::TooLarge || refusal.kind == Kind::TooDeep) {
        return;
    }
    const Json message = Json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded()) {
        // Unparseable text may be refused under either kind.
        require(refusal.kind == Kind::NotJson || refusal.kind == Kind::NotAnObject,
                "text that is not JSON is refused as such");
        return;
    }
    if (!message.is_object()) {
        require(refusal.kind == Kind::NotAnObject, "JSON other than an object is refused as such");
        return;
    }
    const auto id = id_of(message);
    switch (refusal.kind) {
    case Kind::NoCallId:
        // For example {"id":-1,"cmd":"x"} must be refused here, and the refusal names no id.
        require(!id && !refusal.call_id, "no call id only where the message has none");
        break;
    case Kind::NoCommand:
    // For example {"id":7} refused for its missing cmd must carry call id 7.
    case Kind::ArgumentsNotAnObject:
        require(id && refusal.call_id == id, "a refused call is named by its id");
        break;
    default:
        // Once the text parsed as an object, NotJson or NotAnObject is a broken invariant.
        require(false, "a JSON object is refused only for its members");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = pl::fuzz::text_of(data, size);
    const auto decoded = pl::shell::decode_page_message(text);
    if (decoded) {
        check_call(text, *decoded);
    } else {
        check_refusal(text, decoded.error());
    }
    return 0;
}
