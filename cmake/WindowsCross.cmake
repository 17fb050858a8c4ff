# Dependencies of the Windows cross build (included from the top level when WIN32).

# Header-only libraries of the build machine, each on an include folder of its own so the
# rest of /usr/include (Linux headers) never shadows mingw's.
set(pl_host_headers "${CMAKE_BINARY_DIR}/host-headers")
foreach(dir boost nlohmann)
    if(NOT EXISTS "/usr/include/${dir}")
        message(FATAL_ERROR "/usr/include/${dir} is missing (see scripts/deps.sh)")
    endif()
    file(MAKE_DIRECTORY "${pl_host_headers}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${pl_host_headers}/${dir}/${dir}" SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${pl_host_headers}/boost"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${pl_host_headers}/nlohmann")

target_compile_definitions(pl_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

set(PL_HAVE_CURL OFF)
set(PL_HAVE_BROTLI OFF)

# pl-shellgen runs on the build machine, so it comes from a native build of this project.
set(PL_HOST_SHELLGEN "" CACHE FILEPATH "pl-shellgen of a native build (build/dev or build/release)")
if(NOT PL_HOST_SHELLGEN OR NOT EXISTS "${PL_HOST_SHELLGEN}")
    message(FATAL_ERROR "PL_HOST_SHELLGEN must name pl-shellgen of a native build: "
        "'${PL_HOST_SHELLGEN}' (build the dev preset first)")
endif()
set(PL_SHELLGEN "${PL_HOST_SHELLGEN}")
