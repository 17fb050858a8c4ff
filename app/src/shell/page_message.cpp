/*
 * Turns the JSON text a page posts into a PageCall (call id, command name and an argument object)
 * or into a refusal that carries the call id whenever one can be read. decode_page_message first
 * streams the text through Outline, a SAX handler that tracks nesting depth and the top-level "id"
 * without building a tree. Oversized, too deep or non-object messages are therefore refused before
 * any tree exists. Only text that passed this walk is parsed into a tree, which is then checked
 * for "id", "cmd" and "args".
 */
#include "shell/page_message.hpp"

#include <utility>

namespace pl::shell {
namespace {

using Json = nlohmann::json;

// Walks a message without keeping it, on the parser's own flat stack: how deep it goes and
// which call id its top level names. Stops at the first level too deep.
class Outline final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
    // Only an unsigned integer can be a call id. Every other scalar passes an empty value, which
    // marks the id as present but unusable.
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
    bool string(string_t&) override { return scalar(std::nullopt); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // At depth 1, a new key means the previous member has ended, so its value is settled before
    // in_id_ is set for this key. A later "id" overwrites an earlier one.
    bool key(string_t& name) override {
        if (depth_ == 1) {
            settle();
            in_id_ = name == "id";
        }
        return true;
    }
    // Returning false stops the walk, and walk then records the text as not valid.
    bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool not_an_object() const { return not_an_object_; }
    // Only an id member that has ended counts: a cut-off text may hold part of its number.
    std::optional<std::uint64_t> call_id() const { return call_id_; }

private:
    bool scalar(std::optional<std::uint64_t> value) {
        // A bare scalar at depth 0 is a whole message that is not an object.
        if (depth_ == 0) {
            not_an_object_ = true;
            return false;
        }
        if (depth_ == 1 && in_id_) {
            pending_ = value;
        }
        return true;
    }

    bool open(bool object) {
        // A top-level array is likewise not an object. A nested array is allowed.
        if (depth_ == 0 && !object) {
            not_an_object_ = true;
            return false;
        }
        if (depth_ == 1 && in_id_) {
            pending_ = std::nullopt; // present, but not a call id
        }
        // depth_ counts open containers, with the outer object at 1. Opening one past
        // kPageMessageMaxDepth stops the walk at once.
        if (++depth_ > kPageMessageMaxDepth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    bool close() {
        // Closing the outer object settles the last member, so a final "id" counts only once the
        // closing "}" is reached.
        if (--depth_ == 0) {
            settle();
        }
        return true;
    }

    // The member before the next key (or the message's end) is complete.
    void settle() {
        if (pending_) {
            call_id_ = *pending_;
            pending_.reset();
        }
        in_id_ = false;
    }

    std::size_t depth_ = 0;
    bool in_id_ = false;
    // The outer optional means an id member is waiting to be settled; the inner one holds its
    // value. "id":5 waits as 5, while "id":"x" waits as empty and clears any earlier id when
    // settled.
    std::optional<std::optional<std::uint64_t>> pending_;
    std::optional<std::uint64_t> call_id_;
    bool too_deep_ = false;
    bool not_an_object_ = false;
};

struct Walked {
    bool valid = false;
    Outline outline;
};

Walked walk(std::string_view text) {
    Walked walked;
    // walked.valid is false when the parser or the handler stopped the walk, so a partial walk can
    // still have set the flags and the id.
    walked.valid = Json::sax_parse(text.data(), text.data() + text.size(), &walked.outline);
    return walked;
}

std::optional<std::uint64_t> call_id_of(const Json& message) {
    auto it = message.find("id");
    // A negative, fractional or non-numeric id counts as absent.
    if (it == message.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

} // namespace

std::string PageMessageRefusal::text() const {
    switch (kind) {
    case Kind::TooLarge:
        return "page message larger than " + std::to_string(kPageMessageMaxBytes) + " bytes";
    case Kind::TooDeep:
        return "page message nested deeper than " + std::to_string(kPageMessageMaxDepth) +
               " levels";
    case Kind::NotJson:
        return "page message is not JSON";
    case Kind::NotAnObject:
        return "page message is not a JSON object";
    case Kind::NoCallId:
        return "page message has no valid call id";
    case Kind::NoCommand:
        return "page message has no valid command name";
    case Kind::ArgumentsNotAnObject:
        return "command arguments are not a JSON object";
    }
    return "page message refused";
}

Expected<PageCall, PageMessageRefusal> decode_page_message(std::string_view text) {
    using Kind = PageMessageRefusal::Kind;
    if (text.size() > kPageMessageMaxBytes) {
        // The bridge writes the id first, so the beginning alone still names the call.
        Walked start = walk(text.substr(0, kPageMessageMaxBytes));
        return fail(PageMessageRefusal{Kind::TooLarge, start.outline.call_id()});
    }
    Walked walked = walk(text);
    if (walked.outline.too_deep()) {
        return fail(PageMessageRefusal{Kind::TooDeep, walked.outline.call_id()});
    }
    if (walked.outline.not_an_object()) {
        // A message that is not an object has no members, so there is no id to report.
        return fail(PageMessageRefusal{Kind::NotAnObject, std::nullopt});
    }
    // Small and shallow from here on, so the tree is too.
    Json message = walked.valid ? Json::parse(text.begin(), text.end(), nullptr, false)
                                : Json(Json::value_t::discarded);
    if (!message.is_object()) {
        return fail(PageMessageRefusal{Kind::NotJson, walked.outline.call_id()});
    }
    auto id = call_id_of(message);
    if (!id) {
        // Carries no id, since no usable id exists.
        return fail(PageMessageRefusal{Kind::NoCallId, std::nullopt});
    }
    auto command = message.find("cmd");
    if (command == message.end() || !command->is_string()) {
        return fail(PageMessageRefusal{Kind::NoCommand, id});
    }
    // args stays an empty object when the message has no "args" member.
    PageCall call{*id, command->get<std::string>(), Json::object()};
    if (auto args = message.find("args"); args != message.end()) {
        if (!args->is_object()) {
            return fail(PageMessageRefusal{Kind::ArgumentsNotAnObject, id});
        }
        call.args = std::move(*args);
    }
    return call;
}

} // namespace pl::shell
