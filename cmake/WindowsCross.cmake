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

# libcurl (over Schannel) and the Brotli decoder are cross-compiled from Debian's own source
# packages, which scripts/deps.sh unpacks; no mingw-w64 build of either is packaged.
set(PL_DEB_SRC_DIR "${PROJECT_SOURCE_DIR}/build/deb-src" CACHE PATH
    "Folder holding Debian's unpacked curl and brotli source packages (scripts/deps.sh)")
set(pl_curl_src "${PL_DEB_SRC_DIR}/curl-7.88.1")
set(pl_brotli_src "${PL_DEB_SRC_DIR}/brotli-1.0.9/c")
foreach(dir "${pl_curl_src}" "${pl_brotli_src}")
    if(NOT IS_DIRECTORY "${dir}")
        message(FATAL_ERROR "${dir} is missing: run scripts/deps.sh (or set PL_DEB_SRC_DIR)")
    endif()
endforeach()

# curl keeps its own CMake project and warnings: built once into the build tree by its own
# configure and build steps, which later builds find done.
set(PL_CURL_BUILD_JOBS 4 CACHE STRING "Parallel jobs of the nested libcurl build")
set(pl_curl_build "${CMAKE_BINARY_DIR}/deps/curl")
set(pl_curl_library "${pl_curl_build}/lib/libcurl.a")
include(ExternalProject)
ExternalProject_Add(pl_curl
    SOURCE_DIR "${pl_curl_src}"
    PREFIX "${CMAKE_BINARY_DIR}/deps/curl-steps"
    BINARY_DIR "${pl_curl_build}"
    CMAKE_ARGS
        "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
        -DCMAKE_BUILD_TYPE=Release
        -DBUILD_SHARED_LIBS=OFF
        -DBUILD_CURL_EXE=OFF
        -DBUILD_TESTING=OFF
        -DENABLE_MANUAL=OFF
        -DCURL_ENABLE_EXPORT_TARGET=OFF
        -DHTTP_ONLY=ON
        -DCURL_DISABLE_LDAP=ON
        -DCURL_DISABLE_LDAPS=ON
        -DCURL_USE_SCHANNEL=ON
        -DCURL_USE_OPENSSL=OFF
        -DENABLE_UNICODE=ON
        # No built-in CA file or folder: the program hands curl its own roots.
        -DCURL_CA_BUNDLE=none
        -DCURL_CA_PATH=none
        -DCURL_USE_LIBSSH2=OFF
        -DCURL_USE_LIBSSH=OFF
        -DCURL_USE_GSSAPI=OFF
        -DCURL_USE_LIBPSL=OFF
        -DCURL_ZLIB=OFF
        -DCURL_BROTLI=OFF
        -DCURL_ZSTD=OFF
        -DUSE_LIBIDN2=OFF
        -DUSE_WIN32_IDN=OFF
        -DUSE_NGHTTP2=OFF
        -DENABLE_ARES=OFF
        -DCMAKE_DISABLE_FIND_PACKAGE_Perl=ON
    BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> --parallel ${PL_CURL_BUILD_JOBS}
    BUILD_BYPRODUCTS "${pl_curl_library}"
    INSTALL_COMMAND ""
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${pl_curl_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${pl_curl_src}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;advapi32")
add_dependencies(CURL::libcurl pl_curl)

# The Brotli decoder: a handful of C files, built here without our warning options. Its
# headers come in as system headers, so our -Werror targets do not judge them.
enable_language(C)
add_library(pl_brotlidec STATIC
    "${pl_brotli_src}/common/constants.c"
    "${pl_brotli_src}/common/context.c"
    "${pl_brotli_src}/common/dictionary.c"
    "${pl_brotli_src}/common/platform.c"
    "${pl_brotli_src}/common/transform.c"
    "${pl_brotli_src}/dec/bit_reader.c"
    "${pl_brotli_src}/dec/decode.c"
    "${pl_brotli_src}/dec/huffman.c"
    "${pl_brotli_src}/dec/state.c")
target_include_directories(pl_brotlidec SYSTEM PUBLIC "${pl_brotli_src}/include")
# The name the native build's pkg-config module has, so app/src/shell links either alike.
add_library(PkgConfig::BROTLIDEC ALIAS pl_brotlidec)

# pl-shellgen runs on the build machine, so it comes from a native build of this project.
set(PL_HOST_SHELLGEN "" CACHE FILEPATH "pl-shellgen of a native build (build/dev or build/release)")
if(NOT PL_HOST_SHELLGEN OR NOT EXISTS "${PL_HOST_SHELLGEN}")
    message(FATAL_ERROR "PL_HOST_SHELLGEN must name pl-shellgen of a native build: "
        "'${PL_HOST_SHELLGEN}' (build the dev preset first)")
endif()
set(PL_SHELLGEN "${PL_HOST_SHELLGEN}")
