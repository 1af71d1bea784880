# The Debian packages: `cpack -G DEB` in the build folder makes one package per
# install component (cmake/Install.cmake), named as Debian names them:
#
#   libpellandraipc1      the runtime library (its SONAME's major version)
#   libpellandraipc-dev   what programs are built with; needs libpellandraipc1
#                         of the same version
#   pellandra             the command and its man page; needs libpellandraipc1
set(CPACK_PACKAGE_NAME pellandraipc)
set(CPACK_PACKAGE_VENDOR "PellandraIPC developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "signed control instructions between the processes of a desktop user")
set(PELLANDRA_PACKAGE_MAINTAINER "PellandraIPC developers <pellandraipc@example.org>"
    CACHE STRING "Maintainer named in the Debian packages")
set(CPACK_PACKAGE_CONTACT ${PELLANDRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELLANDRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
if(NOT DEFINED CPACK_GENERATOR)
    if(WIN32)
        set(CPACK_GENERATOR ZIP)
    else()
        set(CPACK_GENERATOR DEB)
    endif()
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PELLANDRA_PACKAGE_COMPONENTS})
# The version the other packages require of the runtime package.
set(PELLANDRA_RUNTIME_DEPENDENCY "${PELLANDRA_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

set(PELLANDRA_COMMON_DESCRIPTION
    "PellandraIPC is a small library with a plain C ABI that lets one process of a desktop
user send a signed control instruction to a receiving thread in another process of
the same user, over nng's nanomsg API and user-scoped named locks.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PELLANDRA_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "signed control instructions between the processes of a desktop user
${PELLANDRA_COMMON_DESCRIPTION}
.
This package holds the shared library.")
# A shlibs file and the ldconfig trigger for the shared library.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${PELLANDRA_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${PELLANDRA_RUNTIME_DEPENDENCY})
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "signed control instructions between processes - development files
${PELLANDRA_COMMON_DESCRIPTION}
.
This package holds the header, a CMake package and a pkg-config file to build
against the library, and two example hosts in C.")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME ${PELLANDRA_COMMAND_PACKAGE})
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
    "send signed control instructions to a PellandraIPC receiver
${PELLANDRA_COMMON_DESCRIPTION}
.
This package holds the pellandra command, which sends instructions, runs a
receiver and makes the shared secret, with its man page.")

# The packages' programs carry no run path: in the package the library is in
# the system's library path. The staged files are mended before packaging.
set(PELLANDRA_REMOVE_RPATH_SCRIPT ${PROJECT_BINARY_DIR}/PellandraRemoveRunPath.cmake)
file(WRITE ${PELLANDRA_REMOVE_RPATH_SCRIPT} [=[
file(GLOB_RECURSE staged_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged_files INCLUDE REGEX "/bin/[^/]+$")
foreach(program IN LISTS staged_files)
    if(NOT IS_SYMLINK "${program}")
        message(STATUS "Removing the run path of ${program}")
        file(RPATH_REMOVE FILE "${program}")
    endif()
endforeach()
]=])
if(NOT WIN32)
    set(CPACK_PRE_BUILD_SCRIPTS ${PELLANDRA_REMOVE_RPATH_SCRIPT})
endif()

# The runtime dependencies. dpkg-shlibdeps (from dpkg-dev, which
# build-essential brings) derives them, with versions, from the binaries; without
# it they are named from the packages that hold the libraries linked here. The
# command's dependencies beyond the runtime package come with that package.
set(PELLANDRA_SYSTEM_PACKAGES libc6)
if(NOT PELLANDRA_CXX_RUNTIME_INSIDE)
    list(APPEND PELLANDRA_SYSTEM_PACKAGES libstdc++6 libgcc-s1)
endif()
find_program(PELLANDRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PELLANDRA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
    find_program(PELLANDRA_DPKG_QUERY dpkg-query)
    set(PELLANDRA_RUNTIME_PACKAGES)
    foreach(library IN ITEMS ${MBEDCRYPTO_LIBRARY})
        if(TARGET ${library})
            get_target_property(library ${library} LOCATION)
        endif()
        if(NOT library OR NOT PELLANDRA_DPKG_QUERY)
            continue()
        endif()
        # The development name link belongs to the -dev package; the file it
        # leads to belongs to the runtime package.
        file(REAL_PATH ${library} library_file)
        execute_process(COMMAND ${PELLANDRA_DPKG_QUERY} -S ${library_file}
            OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(status EQUAL 0)
            string(REGEX REPLACE "[:,].*$" "" owner "${owner}")
            list(APPEND PELLANDRA_RUNTIME_PACKAGES ${owner})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES PELLANDRA_RUNTIME_PACKAGES)
    list(PREPEND PELLANDRA_RUNTIME_PACKAGES ${PELLANDRA_SYSTEM_PACKAGES})
    list(JOIN PELLANDRA_RUNTIME_PACKAGES ", " CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS)
    message(STATUS "Debian package dependencies: ${CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS}")
endif()
list(JOIN PELLANDRA_SYSTEM_PACKAGES ", " PELLANDRA_SYSTEM_DEPENDENCIES)
set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS
    "${PELLANDRA_RUNTIME_DEPENDENCY}, ${PELLANDRA_SYSTEM_DEPENDENCIES}")

include(CPack)
