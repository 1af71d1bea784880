# The body of the toolchain files for Windows with Debian's mingw-w64
# toolchain (cmake/mingw-w64-x86_64.cmake, cmake/mingw-w64-i686.cmake), which
# set CMAKE_SYSTEM_PROCESSOR and PELLANDRA_MINGW_TRIPLET before they include
# it. The posix thread model is the one std::thread needs.
#
# Everything is linked statically against the C and C++ runtimes and
# winpthread, so that a program or PellandraIPC.dll is copied alone and
# imports only system libraries.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PELLANDRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELLANDRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELLANDRA_MINGW_TRIPLET}-windres)

# Libraries built for Windows by scripts/build-windows.sh.
set(PELLANDRA_WINDOWS_PREFIX "" CACHE PATH "Where the Windows builds of the dependencies are installed")
set(CMAKE_FIND_ROOT_PATH /usr/${PELLANDRA_MINGW_TRIPLET} ${PELLANDRA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
