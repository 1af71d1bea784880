# The libraries the project builds on, all from Debian's packages
# (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)

# nng, used through its nanomsg-compatible API.
find_package(nng CONFIG QUIET)
if(TARGET nng::nng)
    add_library(Pellandra::nng ALIAS nng::nng)
else()
    find_path(NNG_INCLUDE_DIR nng/compat/nanomsg/nn.h REQUIRED)
    find_library(NNG_LIBRARY nng REQUIRED)
    add_library(Pellandra::nng UNKNOWN IMPORTED)
    set_target_properties(Pellandra::nng PROPERTIES
        IMPORTED_LOCATION ${NNG_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${NNG_INCLUDE_DIR})
endif()

# mbed TLS ships no CMake package on Debian.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/sha512.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(Pellandra::mbedcrypto UNKNOWN IMPORTED)
set_target_properties(Pellandra::mbedcrypto PROPERTIES
    IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
