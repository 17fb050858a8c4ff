#pragma once

// The line protocol between test programs and pl-fixture-host, the Linux process that runs
// the real fixtures for programs that cannot (OpenSSL has no Windows build here). One JSON
// object per line; byte strings travel as hex, so any byte survives.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "https_server.hpp"

namespace pl::test::wire {

// The control port of the fixture host, as its children find it.
inline constexpr const char* kHostPortVariable = "PL_FIXTURE_HOST";

std::string hex(std::string_view bytes);
std::string unhex(std::string_view text);

nlohmann::json to_json(const Answer& answer);
Answer answer_from(const nlohmann::json& json);
nlohmann::json to_json(const Request& request);
Request request_from(const nlohmann::json& json);
nlohmann::json to_json(const std::vector<std::string>& list);
std::vector<std::string> list_from(const nlohmann::json& json);

} // namespace pl::test::wire
