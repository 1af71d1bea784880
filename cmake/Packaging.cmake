# The Debian packages: `cpack -G DEB` in the build folder makes one package per
# install component (cmake/Install.cmake), named as Debian names them:
#
#   libpellandraipc1      the runtime library (its SONAME's major version)
#   libpellandraipc-dev   what programs are built with; needs libpellandraipc1
#                         of the same version
#   pellandra             the command and its man page; needs libpellandraipc1
#
# The runtime package holds a shlibs and a symbols file, so that a package
# built against the library depends on libpellandraipc1 of at least the
# version that brought the functions it calls, and activates dpkg's ldconfig
# trigger in place of maintainer scripts: with no script left, `dpkg -r`
# removes every package entirely. `lintian` judges the result
# (scripts/check-install.sh).
set(CPACK_PACKAGE_NAME pellandraipc)
set(CPACK_PACKAGE_VENDOR "PellandraIPC developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
    # A Debian package takes its synopsis from the first line of its
    # component's description; a summary would stand before it as well.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
        "signed control instructions between the processes of a desktop user")
endif()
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
    "PellandraIPC is a small library with a plain C ABI that lets one process of a
desktop user send a signed control instruction to a receiving thread in another
process of the same user, over nng's nanomsg API and user-scoped named locks.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PELLANDRA_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "signed control instructions between the processes of a desktop user
${PELLANDRA_COMMON_DESCRIPTION}
.
This package holds the shared library.")
# The shlibs file: "libPellandraIPC 1 libpellandraipc1 (>= <version>)". CPack
# makes it for every package that holds a shared library, which only the
# runtime package does.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The symbols file names, for each exported function, the version that brought
# it, from cmake/PellandraIPC.symbols.in; a function the header exports and
# the file does not name stops the configuration, so none ships without its
# version.
set(PELLANDRA_SONAME libPellandraIPC.so.${PROJECT_VERSION_MAJOR})
set(PELLANDRA_SYMBOLS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/PellandraIPC.symbols.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PELLANDRA_SYMBOLS_TEMPLATE})
file(STRINGS ${PELLANDRA_SYMBOLS_TEMPLATE} pellandra_symbol_lines REGEX "^ ")
set(pellandra_listed_symbols)
foreach(line IN LISTS pellandra_symbol_lines)
    if(NOT line MATCHES "^ ([A-Za-z0-9_]+)@Base [0-9][0-9A-Za-z.+~]*$")
        message(FATAL_ERROR "${PELLANDRA_SYMBOLS_TEMPLATE}: '${line}' is not ' NAME@Base VERSION'")
    endif()
    list(APPEND pellandra_listed_symbols ${CMAKE_MATCH_1})
endforeach()
set(pellandra_unlisted ${PELLANDRA_EXPORTS})
list(REMOVE_ITEM pellandra_unlisted ${pellandra_listed_symbols})
set(pellandra_not_exported ${pellandra_listed_symbols})
list(REMOVE_ITEM pellandra_not_exported ${PELLANDRA_EXPORTS})
if(pellandra_unlisted OR pellandra_not_exported)
    message(FATAL_ERROR "${PELLANDRA_SYMBOLS_TEMPLATE} must list exactly the exported functions: "
        "missing '${pellandra_unlisted}' (add each with the version that first exports it), "
        "not exported '${pellandra_not_exported}'")
endif()
set(PELLANDRA_DEBIAN_CONTROL_DIR ${PROJECT_BINARY_DIR}/debian-control)
configure_file(${PELLANDRA_SYMBOLS_TEMPLATE} ${PELLANDRA_DEBIAN_CONTROL_DIR}/symbols @ONLY)
# dpkg runs ldconfig once for all packages of a run when one activates its
# trigger.
file(WRITE ${PELLANDRA_DEBIAN_CONTROL_DIR}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PELLANDRA_DEBIAN_CONTROL_DIR}/symbols ${PELLANDRA_DEBIAN_CONTROL_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack adds a postinst and a postrm that only run ldconfig to a package whose
# library lies in /usr/lib; a postrm keeps a removed package in dpkg's state
# "rc" until it is purged. Once the packages are made they are taken out again,
# the trigger doing their work (cmake/DebianDropLdconfigScripts.cmake).
set(CPACK_PELLANDRA_RUNTIME_PACKAGE ${PELLANDRA_RUNTIME_PACKAGE})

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
# the system's library path. Programs and library lose the compiler's
# .comment section too, as Debian's packages do. The staged files are mended
# before packaging.
set(CPACK_PELLANDRA_OBJCOPY "${CMAKE_OBJCOPY}")
set(PELLANDRA_REMOVE_RPATH_SCRIPT ${PROJECT_BINARY_DIR}/PellandraRemoveRunPath.cmake)
file(WRITE ${PELLANDRA_REMOVE_RPATH_SCRIPT} [=[
file(GLOB_RECURSE staged_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged_files INCLUDE REGEX "/bin/[^/]+$|/lib[^/]*\.so\.[0-9.]+$")
foreach(binary IN LISTS staged_files)
    if(IS_SYMLINK "${binary}")
        continue()
    endif()
    if(binary MATCHES "/bin/[^/]+$")
        message(STATUS "Removing the run path of ${binary}")
        file(RPATH_REMOVE FILE "${binary}")
    endif()
    if(CPACK_PELLANDRA_OBJCOPY)
        execute_process(COMMAND "${CPACK_PELLANDRA_OBJCOPY}" --remove-section=.comment "${binary}"
            RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "objcopy cannot remove the .comment section of ${binary}")
        endif()
    endif()
endforeach()
]=])
if(NOT WIN32)
    set(CPACK_PRE_BUILD_SCRIPTS ${PELLANDRA_REMOVE_RPATH_SCRIPT})
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianDropLdconfigScripts.cmake)
endif()

# The runtime dependencies. dpkg-shlibdeps (from dpkg-dev, which
# build-essential brings) derives them, with versions ("libc6 (>= 2.36)"), from
# the binaries; without it they are named from the packages that hold the
# libraries linked here.
set(PELLANDRA_SYSTEM_PACKAGES libc6)
if(NOT PELLANDRA_CXX_RUNTIME_INSIDE)
    list(APPEND PELLANDRA_SYSTEM_PACKAGES libstdc++6 libgcc-s1)
endif()
find_program(PELLANDRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PELLANDRA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
    # The command's too: dpkg-shlibdeps finds the library it links in the
    # build folder (where the library is built) and, as no installed package
    # holds it yet, leaves the runtime package to the dependency named below.
    set(CPACK_DEBIAN_COMMAND_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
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
if(PELLANDRA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS "${PELLANDRA_RUNTIME_DEPENDENCY}")
else()
    list(JOIN PELLANDRA_SYSTEM_PACKAGES ", " PELLANDRA_SYSTEM_DEPENDENCIES)
    set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS
        "${PELLANDRA_RUNTIME_DEPENDENCY}, ${PELLANDRA_SYSTEM_DEPENDENCIES}")
endif()

include(CPack)
