# What `cmake --install` puts in place and how `cpack -G DEB` packages it, in
# three components that become three Debian packages:
#
#   runtime      libpellandraipc1     the shared library and its copyright file
#   development  libpellandraipc-dev  the header, a CMake package, a pkg-config
#                                     file, the example hosts
#   command      pellandra            the pellandra command and its man page
#
# Hosts link only libPellandraIPC.so; nng and mbed TLS are private to it, so
# neither the CMake package nor the pkg-config file asks a consumer for them.
#
# An installed program finds the installed library through a run path relative
# to itself ($ORIGIN/../lib/<triplet>), so an install into any prefix runs without
# LD_LIBRARY_PATH. The Debian packages carry no run path: their library is in
# the system's library path.
#
# nng is linked in statically (our own build of it), so the package depends on
# no nng package and ships nng's licence instead. Every package carries the
# project's LICENSE and THIRD-PARTY-NOTICES (the licence texts of everything
# linked in) beside its copyright file.
#
# The library folder is Debian's multiarch folder of the target, lib/<triplet>
# (lib/x86_64-linux-gnu), whenever the compiler names one, as Debian's own
# builds install: the Debian packages put the library, the CMake package and
# the pkg-config file in /usr/lib/<triplet>, and an install into any other
# prefix uses <prefix>/lib/<triplet> the same way (CMake's find_package and
# the run path of the installed programs follow it). -DCMAKE_INSTALL_LIBDIR=lib
# chooses another folder.
#
# On Windows the same rules make the ZIPs of cmake/WindowsPackage.cmake.
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
        "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE}, Debian's multiarch folder)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELLANDRA_RUNTIME_PACKAGE libpellandraipc${PROJECT_VERSION_MAJOR})
set(PELLANDRA_DEVELOPMENT_PACKAGE libpellandraipc-dev)
set(PELLANDRA_COMMAND_PACKAGE pellandra)
set(PELLANDRA_PKG_CONFIG_NAME pellandraipc)
set(PELLANDRA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PellandraIPC)
set(PELLANDRA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc)
if(WIN32)
    # The ZIP keeps them at its root, beside the documents.
    set(PELLANDRA_EXAMPLES_DIR examples)
else()
    set(PELLANDRA_EXAMPLES_DIR ${PELLANDRA_DOC_DIR}/${PELLANDRA_DEVELOPMENT_PACKAGE}/examples)
endif()

option(PELLANDRA_INSTALL_RPATH
    "Give installed programs a run path to the installed library ($ORIGIN/../<libdir>)" ON)

# The run path from the folder of the programs to the folder of the library,
# e.g. $ORIGIN/../lib/x86_64-linux-gnu.
file(RELATIVE_PATH PELLANDRA_BIN_TO_LIB
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(PELLANDRA_PROGRAM_RPATH "$ORIGIN/${PELLANDRA_BIN_TO_LIB}")

# The library, its header and the imported target PellandraIPC::PellandraIPC.
# On Windows the library is PellandraIPC.dll beside the programs and its
# import library libPellandraIPC.dll.a.
install(TARGETS PellandraIPC
    EXPORT PellandraIPCTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime NAMELINK_COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/PellandraIPC.h
    ${PELLANDRA_GENERATED_INCLUDE_DIR}/PellandraIPCVersion.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development)

install(EXPORT PellandraIPCTargets
    NAMESPACE PellandraIPC::
    DESTINATION ${PELLANDRA_CMAKE_PACKAGE_DIR}
    COMPONENT development)

# The one configuration the package holds, as the imported target names it.
if(CMAKE_BUILD_TYPE)
    set(PELLANDRA_PACKAGE_CONFIGURATION ${CMAKE_BUILD_TYPE})
else()
    set(PELLANDRA_PACKAGE_CONFIGURATION "none")
endif()
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/PellandraIPCConfig.cmake.in
    ${PROJECT_BINARY_DIR}/PellandraIPCConfig.cmake
    INSTALL_DESTINATION ${PELLANDRA_CMAKE_PACKAGE_DIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR)
# The ABI is the record and the exported functions; it changes only with the
# major version, which is also the library's SOVERSION.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/PellandraIPCConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/PellandraIPCConfig.cmake
    ${PROJECT_BINARY_DIR}/PellandraIPCConfigVersion.cmake
    DESTINATION ${PELLANDRA_CMAKE_PACKAGE_DIR}
    COMPONENT development)

# pkg-config file. Its prefix is written when it is installed, so that it
# names the prefix actually installed into (`cmake --install --prefix`, or
# /usr inside the Debian package) rather than the one configured. On Windows
# the prefix is the pkg-config file's own place (${pcfiledir}), so that the
# unpacked ZIP works wherever it is.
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
if(WIN32)
    file(RELATIVE_PATH PELLANDRA_PC_TO_PREFIX
        /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" PELLANDRA_PC_TO_PREFIX "${PELLANDRA_PC_TO_PREFIX}")
    set(PELLANDRA_PC_INSTALLED_PREFIX "\\\${pcfiledir}/${PELLANDRA_PC_TO_PREFIX}")
else()
    set(PELLANDRA_PC_INSTALLED_PREFIX "\${CMAKE_INSTALL_PREFIX}")
endif()
install(CODE "
    set(PELLANDRA_PC_PREFIX \"${PELLANDRA_PC_INSTALLED_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pellandraipc.pc.template\"
        \"${PROJECT_BINARY_DIR}/pkgconfig/${PELLANDRA_PKG_CONFIG_NAME}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
        TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/${PELLANDRA_PKG_CONFIG_NAME}.pc\")
" COMPONENT development)

# The command and its man page, when the command is built (the man page not
# on Windows, which has no reader for it; the README tells the command there).
if(TARGET pellandra)
    if(PELLANDRA_INSTALL_RPATH)
        set_target_properties(pellandra PROPERTIES INSTALL_RPATH "${PELLANDRA_PROGRAM_RPATH}")
    endif()
    install(TARGETS pellandra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
endif()
if(TARGET pellandra AND NOT WIN32)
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
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT command)
    else()
        install(FILES ${PELLANDRA_MAN_PAGE}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT command)
    endif()
endif()

# The example hosts, for a user to copy and start from.
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/sender.c
    ${PROJECT_SOURCE_DIR}/examples/receiver.c
    ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/Makefile
    DESTINATION ${PELLANDRA_EXAMPLES_DIR}
    COMPONENT development)

set(PELLANDRA_PACKAGE_COMPONENTS runtime development)
set(PELLANDRA_PACKAGE_NAMES ${PELLANDRA_RUNTIME_PACKAGE} ${PELLANDRA_DEVELOPMENT_PACKAGE})
if(TARGET pellandra)
    list(APPEND PELLANDRA_PACKAGE_COMPONENTS command)
    list(APPEND PELLANDRA_PACKAGE_NAMES ${PELLANDRA_COMMAND_PACKAGE})
endif()
if(NOT WIN32)
    # nng's licence and Debian's copyright file for it: nng is part of the library.
    install(FILES ${PELLANDRA_NNG_ROOT}/share/doc/nng/LICENSE.txt ${PELLANDRA_NNG_ROOT}/share/doc/nng/copyright
        DESTINATION ${PELLANDRA_DOC_DIR}/${PELLANDRA_RUNTIME_PACKAGE}/nng COMPONENT runtime)

    # The project's changelog, in Debian's format, compressed as Debian ships
    # it (-n: the same bytes from build to build). Its newest entry must be
    # this version: a release without its entry is not packaged.
    set(PELLANDRA_CHANGELOG ${PROJECT_SOURCE_DIR}/docs/changelog)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PELLANDRA_CHANGELOG})
    file(STRINGS ${PELLANDRA_CHANGELOG} pellandra_changelog_head LIMIT_COUNT 1)
    string(REGEX MATCH "^pellandraipc \\(([^)]*)\\) " pellandra_changelog_entry
        "${pellandra_changelog_head}")
    if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "The newest entry of ${PELLANDRA_CHANGELOG} is "
            "'${pellandra_changelog_head}', not version ${PROJECT_VERSION}: add the entry "
            "of this version at its top")
    endif()
    find_program(PELLANDRA_GZIP gzip REQUIRED)
    add_custom_command(
        OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
        COMMAND ${PELLANDRA_GZIP} -9 -n -c ${PELLANDRA_CHANGELOG} > ${PROJECT_BINARY_DIR}/changelog.gz
        DEPENDS ${PELLANDRA_CHANGELOG}
        COMMENT "Compressing the changelog"
        VERBATIM)
    add_custom_target(pellandra_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)

    # Each package carries the copyright file, the licence, the notices and
    # the changelog in its own documentation folder, where Debian looks for
    # them.
    foreach(component package IN ZIP_LISTS PELLANDRA_PACKAGE_COMPONENTS PELLANDRA_PACKAGE_NAMES)
        install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright ${PROJECT_SOURCE_DIR}/LICENSE
            ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES ${PROJECT_BINARY_DIR}/changelog.gz
            DESTINATION ${PELLANDRA_DOC_DIR}/${package} COMPONENT ${component})
    endforeach()
endif()

if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackage.cmake)
endif()

include(cmake/Packaging.cmake)
