# What the Windows ZIPs hold beyond the install rules every system shares
# (cmake/Install.cmake includes this file when it builds for Windows):
#
#   PellandraIPC-VERSION-win64.zip           bin/ (PellandraIPC.dll, pellandra.exe),
#                                            include/, lib/ (import libraries,
#                                            pkg-config file, CMake package),
#                                            examples/, README.txt, LICENSE.txt,
#                                            THIRD-PARTY-NOTICES.txt
#   PellandraIPC-VERSION-win64-symbols.zip   bin/PellandraIPC.dll.debug,
#                                            bin/pellandra.exe.debug
#
# The shipped DLL and command are stripped; each names its symbol file in a
# debug link (.gnu_debuglink: the file's name and CRC), so that gdb, with the
# symbol file beside the program, reads a crash's source lines.

# The symbol files: the debug information of each program, split off once
# after each of its links, so that the symbol file and the debug link that
# names it are made from the same file.
set(PELLANDRA_SYMBOLS_DIR ${PROJECT_BINARY_DIR}/symbols)
set(PELLANDRA_SHIPPED_PROGRAMS PellandraIPC)
if(TARGET pellandra)
    list(APPEND PELLANDRA_SHIPPED_PROGRAMS pellandra)
endif()
if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "no objcopy of the toolchain: the symbol files cannot be split off")
endif()
set(PELLANDRA_SYMBOL_FILES)
foreach(program IN LISTS PELLANDRA_SHIPPED_PROGRAMS)
    # The file's name as the build gives it (the DLL has no "lib" prefix).
    get_target_property(program_type ${program} TYPE)
    if(program_type STREQUAL "EXECUTABLE")
        set(program_file_name ${program}${CMAKE_EXECUTABLE_SUFFIX})
    else()
        set(program_file_name ${program}${CMAKE_SHARED_LIBRARY_SUFFIX})
    endif()
    set(symbol_file ${PELLANDRA_SYMBOLS_DIR}/${program_file_name}.debug)
    add_custom_command(OUTPUT ${symbol_file}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PELLANDRA_SYMBOLS_DIR}
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${program}> ${symbol_file}
        DEPENDS ${program}
        COMMENT "Keeping the debug information of ${program_file_name} apart"
        VERBATIM)
    list(APPEND PELLANDRA_SYMBOL_FILES ${symbol_file})
    # The installed program loses its debug information and symbol table and
    # gains the link to its symbol file.
    set(component runtime)
    if(program STREQUAL "pellandra")
        set(component command)
    endif()
    install(CODE "
        set(shipped \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program_file_name}\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all
                --add-gnu-debuglink=${PELLANDRA_SYMBOLS_DIR}/${program_file_name}.debug
                \"\${shipped}\" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR \"objcopy could not strip \${shipped} and link its symbol file\")
        endif()
        message(STATUS \"Stripped, linked to ${program_file_name}.debug: \${shipped}\")
    " COMPONENT ${component})
    install(FILES ${symbol_file} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT symbols)
endforeach()
add_custom_target(PellandraIPC_symbol_files ALL DEPENDS ${PELLANDRA_SYMBOL_FILES})

# An import library in the short form Microsoft's tools write, for MSVC's
# link.exe and lld-link, beside mingw's libPellandraIPC.dll.a; made from the
# module-definition file when LLVM's dlltool is there. For 32-bit x86 the
# tool gives each name the underscore that the C calling convention adds
# there, and imports the DLL's plain name.
find_program(PELLANDRA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(PELLANDRA_DLLTOOL_MACHINE i386:x86-64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(PELLANDRA_DLLTOOL_MACHINE i386)
endif()
if(PELLANDRA_LLVM_DLLTOOL AND PELLANDRA_DLLTOOL_MACHINE)
    set(PELLANDRA_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/msvc/PellandraIPC.lib)
    add_custom_command(OUTPUT ${PELLANDRA_MSVC_IMPORT_LIBRARY}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/msvc
        COMMAND ${PELLANDRA_LLVM_DLLTOOL} -m ${PELLANDRA_DLLTOOL_MACHINE} -D PellandraIPC.dll
            -d ${PELLANDRA_LINKER_EXPORTS} -l ${PELLANDRA_MSVC_IMPORT_LIBRARY}
        DEPENDS ${PELLANDRA_LINKER_EXPORTS}
        COMMENT "Making the MSVC import library PellandraIPC.lib"
        VERBATIM)
    add_custom_target(PellandraIPC_msvc_import_library ALL DEPENDS ${PELLANDRA_MSVC_IMPORT_LIBRARY})
    install(FILES ${PELLANDRA_MSVC_IMPORT_LIBRARY}
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
else()
    message(STATUS "No llvm-dlltool for ${CMAKE_SYSTEM_PROCESSOR}: no MSVC import library PellandraIPC.lib")
endif()

# The documents at the ZIP's root, as text files Windows opens.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
    DESTINATION . RENAME THIRD-PARTY-NOTICES.txt COMPONENT runtime)

# Two ZIPs: the package (runtime, development, command) and its symbols.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(PELLANDRA_WINDOWS_PACKAGE_NAME PellandraIPC-${PROJECT_VERSION}-win64)
else()
    set(PELLANDRA_WINDOWS_PACKAGE_NAME PellandraIPC-${PROJECT_VERSION}-win32)
endif()
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
foreach(component IN ITEMS RUNTIME DEVELOPMENT COMMAND)
    set(CPACK_COMPONENT_${component}_GROUP package)
endforeach()
set(CPACK_COMPONENT_SYMBOLS_GROUP symbols)
set(CPACK_ARCHIVE_PACKAGE_FILE_NAME ${PELLANDRA_WINDOWS_PACKAGE_NAME})
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME ${PELLANDRA_WINDOWS_PACKAGE_NAME}-symbols)
list(APPEND PELLANDRA_PACKAGE_COMPONENTS symbols)
