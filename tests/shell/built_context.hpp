#pragma once

#include <gtest/gtest.h>

#include "shell/app_context.hpp"

namespace pl::shell::test {

// The program's context, built once for every test that reads it.
inline const AppContext& built_context() {
    static const AppContext built = [] {
        auto result = build_app_context(PAGE_ASSETS);
        EXPECT_TRUE(result) << result.error().text();
        return std::move(result).value();
    }();
    return built;
}

} // namespace pl::shell::test
