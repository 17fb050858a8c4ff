#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gen_support.hpp"

namespace shellgen {

struct WindowModel {
    std::string label;
    std::string url;
    // C++ field of WindowConfig -> its value as C++ source, for the keys the file sets
    std::vector<std::pair<std::string, std::string>> settings;
};

struct ShellModel {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string page_folder; // as written, relative to the configuration's folder
    std::string dev_server;
    std::vector<WindowModel> windows;
    std::vector<std::string> icons; // as written, relative to the configuration's folder
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    std::vector<std::pair<std::string, std::string>> plugins; // name -> settings as JSON
};

Expected<ShellModel, GenError> read_shell_config(const std::filesystem::path& file);

} // namespace shellgen
