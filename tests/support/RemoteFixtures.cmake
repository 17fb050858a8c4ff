# The fixtures' remote side, shared by the native and the Windows build.
if(NOT TARGET nlohmann_json::nlohmann_json)
    find_package(nlohmann_json 3 REQUIRED)
endif()
add_library(pl_fixture_wire STATIC "${CMAKE_CURRENT_LIST_DIR}/fixture_wire.cpp")
target_include_directories(pl_fixture_wire PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(pl_fixture_wire PUBLIC nlohmann_json::nlohmann_json PRIVATE pl_options)

add_library(pl_test_support_remote STATIC
    "${CMAKE_CURRENT_LIST_DIR}/remote_fixtures.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/messages.cpp")
target_link_libraries(pl_test_support_remote
    PUBLIC pl_fixture_wire Boost::headers Threads::Threads PRIVATE pl_options)
