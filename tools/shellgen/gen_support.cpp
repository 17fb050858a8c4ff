/*
 * Reads input files as bytes or JSON, writes an output only when its text differs, and checks JSON
 * values strictly. Each failure becomes a GenError whose text starts with the caller's `where` or
 * the file's path. Each lookup helper checks one key and returns one message, so a caller chains
 * them and passes on the first error. JSON is parsed without exceptions into ordered_json, which
 * keeps keys in file order.
 */
#include "gen_support.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace shellgen {

namespace fs = std::filesystem;

Expected<std::vector<std::uint8_t>, GenError> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return error("cannot read " + path.string());
    }
    // bad() marks a read error, while reaching the end of the file is not one.
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return error("cannot read " + path.string());
    }
    return bytes;
}

Expected<Json, GenError> read_json(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        return fail(std::move(bytes).error());
    }
    // The last argument, false, turns off exceptions: malformed JSON yields a discarded value,
    // checked next, instead of throwing.
    Json json = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (json.is_discarded()) {
        return error(path.string() + ": not valid JSON");
    }
    return json;
}

Expected<Ok, GenError> write_if_changed(const fs::path& path, const std::string& text) {
    {
        // A missing or unreadable old file falls through to writing. The inner block closes the
        // reader before the same path is truncated for writing.
        std::ifstream old(path, std::ios::binary);
        if (old) {
            std::ostringstream current;
            current << old.rdbuf();
            if (current.str() == text) {
                return Ok{};
            }
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the text, so a failed write shows in the stream state checked next.
    out.close();
    if (!out) {
        return error("cannot write " + path.string());
    }
    return Ok{};
}

Expected<Ok, GenError> only_keys(const Json& object, std::initializer_list<std::string_view> keys,
                                 std::string_view where) {
    if (!object.is_object()) {
        return error(std::string(where) + ": expected an object");
    }
    // Every key must be one of `keys`, and an empty object passes. With keys {"a"}, the object
    // {"a":1,"x":2} fails on 'x'.
    for (const auto& item : object.items()) {
        bool known = false;
        for (std::string_view key : keys) {
            known = known || item.key() == key;
        }
        if (!known) {
            return error(std::string(where) + ": unknown key '" + item.key() + "'");
        }
    }
    return Ok{};
}

Expected<const Json*, GenError> object_at(const Json& object, std::string_view key,
                                          std::string_view where) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_object()) {
        return error(std::string(where) + ": '" + std::string(key) + "' must be an object");
    }
    // The pointer points into `object`, so it is valid only while that Json lives unchanged.
    return &*found;
}

Expected<std::string, GenError> text_at(const Json& object, std::string_view key,
                                        std::string_view where) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return error(std::string(where) + ": '" + std::string(key) + "' must be a text");
    }
    return found->get<std::string>();
}

Expected<std::vector<std::string>, GenError> texts_at(const Json& object, std::string_view key,
                                                      std::string_view where) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return error(std::string(where) + ": '" + std::string(key) + "' must be a list of texts");
    }
    std::vector<std::string> texts;
    // An empty list is accepted, and the first item that is not a text fails the whole list.
    for (const Json& item : *found) {
        if (!item.is_string()) {
            return error(std::string(where) + ": '" + std::string(key) +
                         "' must be a list of texts");
        }
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

} // namespace shellgen
