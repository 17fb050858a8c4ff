/*
 * Converts fixture data to and from nlohmann JSON for the line protocol, carrying every byte
 * string as lowercase hex. hex and unhex do the byte encoding, and header lists become arrays of
 * [name, value] hex pairs in their original order. Answer, Request and string lists each have a
 * to_json and a matching reader that expects the same keys. Malformed hex raises
 * std::invalid_argument and a missing key throws from json::at, so a bad message ends in an
 * exception instead of partial data.
 */
#include "fixture_wire.hpp"

#include <stdexcept>

namespace pl::test::wire {
namespace {

using nlohmann::json;

// Accepts only the lowercase digits that hex produces; 'A' to 'F' throw.
int nibble(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    throw std::invalid_argument("fixture wire: not a hex digit");
}

json headers_to_json(const HeaderList& headers) {
    json list = json::array();
    for (const auto& [name, value] : headers) {
        // Pairs keep their order and any duplicates, since both directions rebuild the list
        // element by element in sequence.
        list.push_back(json::array({hex(name), hex(value)}));
    }
    return list;
}

HeaderList headers_from(const json& list) {
    HeaderList headers;
    for (const json& pair : list) {
        headers.emplace_back(unhex(pair.at(0).get<std::string>()),
                             unhex(pair.at(1).get<std::string>()));
    }
    return headers;
}

std::string bytes_at(const json& object, const char* key) {
    return unhex(object.at(key).get<std::string>());
}

} // namespace

// Each byte becomes two digits, high nibble first, so 0x3a becomes "3a" and 0 becomes "00"; the
// text is always twice the byte count.
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// Inverse of hex; an odd length is rejected before any digit is read.
std::string unhex(std::string_view text) {
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("fixture wire: odd hex length");
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    }
    return bytes;
}

json to_json(const Answer& answer) {
    // The behaviour enum travels as its integer value and answer_from casts it back, so both ends
    // need the same enumerator values; the delay travels as its raw count.
    return {{"status", answer.status},
            {"body", hex(answer.body)},
            {"headers", headers_to_json(answer.headers)},
            {"delay", answer.delay.count()},
            {"behaviour", static_cast<int>(answer.behaviour)}};
}

Answer answer_from(const json& json) {
    Answer answer;
    answer.status = json.at("status").get<int>();
    answer.body = bytes_at(json, "body");
    answer.headers = headers_from(json.at("headers"));
    // The delay count is read back as milliseconds.
    answer.delay = std::chrono::milliseconds(json.at("delay").get<long long>());
    answer.behaviour = static_cast<Answer::Behaviour>(json.at("behaviour").get<int>());
    return answer;
}

json to_json(const Request& request) {
    return {{"raw", hex(request.raw)},
            {"method", hex(request.method)},
            {"target", hex(request.target)},
            {"headers", headers_to_json(request.headers)},
            {"body", hex(request.body)}};
}

// Values are given in the order raw, method, target, headers, body, the same fields that to_json
// writes.
Request request_from(const json& json) {
    return {bytes_at(json, "raw"), bytes_at(json, "method"), bytes_at(json, "target"),
            headers_from(json.at("headers")), bytes_at(json, "body")};
}

json to_json(const std::vector<std::string>& list) {
    json array = json::array();
    for (const std::string& item : list) {
        array.push_back(hex(item));
    }
    return array;
}

// Inverse of the list to_json; each element must be a hex string.
std::vector<std::string> list_from(const json& json) {
    std::vector<std::string> list;
    for (const auto& item : json) {
        list.push_back(unhex(item.get<std::string>()));
    }
    return list;
}

} // namespace pl::test::wire
