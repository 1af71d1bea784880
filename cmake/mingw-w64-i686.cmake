# Cross-building for 32-bit Windows (x86, which 32-bit hosts load) with
# Debian's mingw-w64 toolchain:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DPELLANDRA_WINDOWS_PREFIX=/where/nng/and/mbedtls/are ...
#
# The settings both Windows architectures share are in cmake/mingw-w64.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PELLANDRA_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
