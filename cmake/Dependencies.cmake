# The libraries the project builds on, from Debian's packages, and nng built
# from Debian's source (scripts/install-deps.sh installs and builds them).
find_package(Threads REQUIRED)

# nng, used through its nanomsg-compatible API: the project's own static build
# (scripts/build-nng.sh: Debian's nng 1.5.2-2 with the patches in patches/nng/),
# never the system's shared libnng, which lacks those mends.
set(PELLANDRA_NNG_ROOT "${PROJECT_SOURCE_DIR}/.deps/nng/install" CACHE PATH
    "The install of the project's own nng build (scripts/build-nng.sh)")
find_package(nng 1.5.2 EXACT CONFIG QUIET
    PATHS "${PELLANDRA_NNG_ROOT}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TARGET nng::nng OR NOT EXISTS "${PELLANDRA_NNG_ROOT}/.pellandra-nng-stamp")
    message(FATAL_ERROR
        "The project's own nng build is not in PELLANDRA_NNG_ROOT (${PELLANDRA_NNG_ROOT}).\n"
        "Build it with\n"
        "    bash scripts/build-nng.sh\n"
        "(scripts/install-deps.sh does so), or point PELLANDRA_NNG_ROOT at an install made by "
        "scripts/build-nng.sh --prefix DIR. The system's libnng is never used: it lacks the "
        "mends in patches/nng/.")
endif()
get_target_property(PELLANDRA_NNG_TYPE nng::nng TYPE)
if(NOT PELLANDRA_NNG_TYPE STREQUAL "STATIC_LIBRARY")
    message(FATAL_ERROR "nng in ${PELLANDRA_NNG_ROOT} is not a static library")
endif()
add_library(Pellandra::nng ALIAS nng::nng)
message(STATUS "nng: the project's own static build in ${PELLANDRA_NNG_ROOT}")

# mbed TLS ships no CMake package on Debian.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/sha512.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(Pellandra::mbedcrypto UNKNOWN IMPORTED)
set_target_properties(Pellandra::mbedcrypto PROPERTIES
    IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
