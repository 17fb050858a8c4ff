# Flags every target of ours gets: strict warnings, optional sanitizers.
add_library(pl_options INTERFACE)
target_compile_options(pl_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
# Off by default: another compiler version may warn where ours does not, and that must not
# break someone else's build. Our presets and CI turn it on.
option(PL_WARNINGS_AS_ERRORS "Treat compiler warnings in our code as errors" OFF)
if(PL_WARNINGS_AS_ERRORS)
    target_compile_options(pl_options INTERFACE -Werror)
endif()
# GCC 12's maybe-uninitialized misfires on std::variant and coroutine frames at -O2; the
# sanitizer runs cover what it would catch.
target_compile_options(pl_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
# GCC 12 takes Boost.Asio's coroutine frames, made by their own operator new, for a mismatched
# free at -O2; ASan reports a real mismatch at run time.
target_compile_options(pl_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_compile_definitions(pl_options INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(PL_SANITIZE)
    # Third-party code built here (GoogleTest) gets the sanitizers too, so the whole
    # process is instrumented alike.
    # No vptr check: JavaScriptCore, built without RTTI, runs shared_ptr code instantiated
    # in our objects, which the check would take for a bad cast.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Windows programs of ours start at wmain, so their command line arrives as UTF-16.
function(pl_unicode_entry target)
    if(WIN32)
        target_compile_options(${target} PRIVATE -municode)
        target_link_options(${target} PRIVATE -municode)
    endif()
endfunction()
