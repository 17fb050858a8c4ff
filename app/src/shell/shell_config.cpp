/*
 * Parses two configuration strings, semantic versions and development-server addresses, into
 * structured values, or into an error holding the whole input on any rejection. Small helpers
 * check digits, host characters, decimal numbers and dot-separated identifiers. The two parsers
 * cut the text at fixed delimiters and pass each piece to those helpers. They work on views of the
 * input and copy only the parts they keep.
 */
#include "shell/shell_config.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace pl::shell {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Empty text and leading zeros are refused, so "07" fails and "0" passes. The digit loop already
// rules out signs and spaces, so from_chars can fail here only on a value too large for 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    for (char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool is_host_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

bool is_valid_host(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (char c : host) {
        if (!is_host_char(c)) {
            return false;
        }
    }
    return true;
}

// Zero and values above 65535 are refused: "0" and "65536" fail, "8080" gives 8080.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto value = parse_number(text);
    if (!value || *value == 0 || *value > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

} // namespace

namespace {

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// An empty identifier fails, so "a..b", ".a" and "a." are all refused. With the flag set, an
// all-digit "01" fails but "0a" passes, because it is not numeric.
bool valid_identifiers(std::string_view part, bool numeric_without_leading_zero) {
    for (;;) {
        auto dot = part.find('.');
        auto identifier = part.substr(0, dot);
        if (identifier.empty() ||
            !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
            return false;
        }
        const bool numeric = std::all_of(identifier.begin(), identifier.end(), is_digit);
        if (numeric_without_leading_zero && numeric && identifier.size() > 1 &&
            identifier[0] == '0') {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        part.remove_prefix(dot + 1);
    }
}

} // namespace

// The build is cut off at the first '+' before any '-' is looked for, so "1.2.3+a-b" has build
// "a-b" and no pre-release. Only the first '-' of the rest starts the pre-release.
Expected<SemanticVersion, VersionError> parse_semantic_version(std::string_view text) {
    auto invalid = [&] {
        return fail(VersionError{std::string(text)});
    };
    auto plus = text.find('+');
    auto core = text.substr(0, plus);
    auto minus = core.find('-');
    SemanticVersion version;
    if (plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) {
            return invalid();
        }
    }
    if (minus != std::string_view::npos) {
        version.pre_release = std::string(core.substr(minus + 1));
        if (!valid_identifiers(version.pre_release, true)) {
            return invalid();
        }
        core = core.substr(0, minus);
    }
    auto first_dot = core.find('.');
    auto second_dot =
        first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos) {
        return invalid();
    }
    auto major = parse_number(core.substr(0, first_dot));
    auto minor = parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1));
    auto patch = parse_number(core.substr(second_dot + 1));
    if (!major || !minor || !patch) {
        return invalid();
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

Expected<ServerAddress, AddressError> parse_server_address(std::string_view text) {
    auto invalid = [&] {
        return fail(AddressError{std::string(text)});
    };
    ServerAddress address;
    std::string_view rest = text;
    for (std::string_view scheme : {"http", "https"}) {
        std::string prefix = std::string(scheme) + "://";
        if (rest.starts_with(prefix)) {
            address.scheme = scheme;
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    // A '?', '#' or '@' anywhere after the scheme rejects the whole address, even inside the path.
    if (address.scheme.empty() || rest.find_first_of("?#@") != std::string_view::npos) {
        return invalid();
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    address.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (!is_valid_host(host)) {
        return invalid();
    }
    address.host = host;
    if (colon == std::string_view::npos) {
        address.port = address.scheme == "https" ? 443 : 80;
        return address;
    }
    auto port = parse_port(authority.substr(colon + 1));
    if (!port) {
        return invalid();
    }
    address.port = *port;
    return address;
}

} // namespace pl::shell
