# What `cmake --install` puts in place and how `cpack -G DEB` packages it: the
# shared library with its name link, the public header, the pellandra command
# and its man page, a CMake package and a pkg-config file for programs that use
# the library, and the example hosts.
#
# Hosts link only libPellandraIPC.so; nng and mbed TLS are private to it, so
# neither the CMake package nor the pkg-config file asks a consumer for them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELLANDRA_PACKAGE_NAME pellandraipc)
set(PELLANDRA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PellandraIPC)
set(PELLANDRA_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/doc/${PELLANDRA_PACKAGE_NAME}/examples)

# The library, its header and the imported target PellandraIPC::PellandraIPC.
install(TARGETS PellandraIPC
    EXPORT PellandraIPCTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/PellandraIPC.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT PellandraIPCTargets
    NAMESPACE PellandraIPC::
    DESTINATION ${PELLANDRA_CMAKE_PACKAGE_DIR})

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/PellandraIPCConfig.cmake.in
    ${PROJECT_BINARY_DIR}/PellandraIPCConfig.cmake
    INSTALL_DESTINATION ${PELLANDRA_CMAKE_PACKAGE_DIR})
# The ABI is the record and the exported functions; it changes only with the
# major version, which is also the library's SOVERSION.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/PellandraIPCConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/PellandraIPCConfig.cmake
    ${PROJECT_BINARY_DIR}/PellandraIPCConfigVersion.cmake
    DESTINATION ${PELLANDRA_CMAKE_PACKAGE_DIR})

# pkg-config file. Its prefix is written when it is installed, so that it
# names the prefix actually installed into (`cmake --install --prefix`, or
# /usr inside the Debian package) rather than the one configured.
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(PELLANDRA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(PELLANDRA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
# The prefix placeholder passes through this first step unchanged.
set(PELLANDRA_PC_PREFIX "@PELLANDRA_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pellandraipc.pc.in
    ${PROJECT_BINARY_DIR}/pellandraipc.pc.template @ONLY)
install(CODE "
    set(PELLANDRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pellandraipc.pc.template\"
        \"${PROJECT_BINARY_DIR}/pkgconfig/${PELLANDRA_PACKAGE_NAME}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
        TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/${PELLANDRA_PACKAGE_NAME}.pc\")
")

# The command and its man page, when the command is built.
if(TARGET pellandra)
    install(TARGETS pellandra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

    set(PELLANDRA_MAN_PAGE ${PROJECT_SOURCE_DIR}/docs/pellandra.1)
    find_program(PELLANDRA_GZIP gzip)
    if(PELLANDRA_GZIP)
        # Man pages are installed compressed; -n keeps the archive free of the
        # file's name and time, so the package is the same from build to build.
        add_custom_command(
            OUTPUT ${PROJECT_BINARY_DIR}/man/pellandra.1.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
            COMMAND ${PELLANDRA_GZIP} -9 -n -c ${PELLANDRA_MAN_PAGE} > ${PROJECT_BINARY_DIR}/man/pellandra.1.gz
            DEPENDS ${PELLANDRA_MAN_PAGE}
            COMMENT "Compressing the pellandra man page"
            VERBATIM)
        add_custom_target(pellandra_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/man/pellandra.1.gz)
        install(FILES ${PROJECT_BINARY_DIR}/man/pellandra.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
        install(FILES ${PELLANDRA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endif()

# The example hosts, for a user to copy and start from.
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/sender.c
    ${PROJECT_SOURCE_DIR}/examples/receiver.c
    ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/Makefile
    DESTINATION ${PELLANDRA_EXAMPLES_DIR})

# The Debian package: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME ${PELLANDRA_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "PellandraIPC developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "signed control instructions between the processes of a desktop user")
set(CPACK_PACKAGE_DESCRIPTION
    "PellandraIPC is a small library with a plain C ABI that lets one process of a desktop
user send a signed control instruction to a receiving thread in another process of
the same user, over nng's nanomsg API and user-scoped named locks.
.
This package holds the shared library, its header, a CMake package and a pkg-config
file to build against it, the pellandra command with its man page, and two example
hosts in C.")
set(PELLANDRA_PACKAGE_MAINTAINER "PellandraIPC developers <pellandraipc@example.org>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_CONTACT ${PELLANDRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELLANDRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# A shlibs file and the ldconfig trigger for the shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(WIN32)
    # The Windows package is a ZIP (`cpack -G ZIP`): PellandraIPC.dll and
    # pellandra.exe in bin/, the import library in lib/, the header and the
    # README.
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
    if(NOT DEFINED CPACK_GENERATOR)
        set(CPACK_GENERATOR ZIP)
    endif()
elseif(NOT DEFINED CPACK_GENERATOR)
    set(CPACK_GENERATOR DEB)
endif()

# The runtime dependencies. dpkg-shlibdeps (from dpkg-dev, which
# build-essential brings) derives them, with versions, from the binaries; without
# it they are named from the packages that hold the libraries linked here.
find_program(PELLANDRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PELLANDRA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    find_program(PELLANDRA_DPKG_QUERY dpkg-query)
    set(PELLANDRA_RUNTIME_PACKAGES)
    foreach(library IN ITEMS ${NNG_LIBRARY} ${MBEDCRYPTO_LIBRARY} nng::nng)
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
    list(PREPEND PELLANDRA_RUNTIME_PACKAGES libc6 libstdc++6 libgcc-s1)
    list(JOIN PELLANDRA_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
    message(STATUS "Debian package dependencies: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

include(CPack)
