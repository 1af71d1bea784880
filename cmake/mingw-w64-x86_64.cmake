# Cross-building for 64-bit Windows with Debian's mingw-w64 toolchain:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DPELLANDRA_WINDOWS_PREFIX=/where/nng/and/mbedtls/are ...
#
# The settings both Windows architectures share are in cmake/mingw-w64.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELLANDRA_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
