# The functions the library exports: those that the public header declares
# with PELLANDRA_IPC_API, read from it here and nowhere else. The linker takes
# them from the version script (ELF) or the module-definition file (Windows)
# made below; the scripts that check a built library (scripts/check-nng.sh,
# scripts/check-install.sh, scripts/build-windows.sh) compare its exports with
# PellandraIPC.exports in the build folder, the same names one a line.
#
# Sets PELLANDRA_EXPORTS (the names), PELLANDRA_EXPORTS_FILE and
# PELLANDRA_LINKER_EXPORTS (the version script or the .def file).

set(PELLANDRA_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/PellandraIPC.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PELLANDRA_PUBLIC_HEADER})
file(READ ${PELLANDRA_PUBLIC_HEADER} pellandra_header_text)

# A declaration may break its line before the function's name.
string(REGEX MATCHALL "\nPELLANDRA_IPC_API[^;(]*PellandraMessage_[A-Za-z0-9_]+[ ]*\\("
    pellandra_declarations "${pellandra_header_text}")
set(PELLANDRA_EXPORTS)
foreach(declaration IN LISTS pellandra_declarations)
    if(declaration MATCHES "(PellandraMessage_[A-Za-z0-9_]+)[ ]*\\($")
        list(APPEND PELLANDRA_EXPORTS ${CMAKE_MATCH_1})
    endif()
endforeach()

# Every line that starts with the mark must have given one name: a
# declaration written otherwise would silently stay inside the library.
string(REGEX MATCHALL "\nPELLANDRA_IPC_API[ \t\n]" pellandra_marked "${pellandra_header_text}")
list(LENGTH pellandra_marked pellandra_marked_count)
list(LENGTH PELLANDRA_EXPORTS pellandra_export_count)
if(pellandra_export_count EQUAL 0 OR NOT pellandra_export_count EQUAL pellandra_marked_count)
    list(JOIN PELLANDRA_EXPORTS ", " pellandra_read)
    message(FATAL_ERROR "${PELLANDRA_PUBLIC_HEADER} starts ${pellandra_marked_count} lines with "
        "PELLANDRA_IPC_API, but ${pellandra_export_count} of them read as the declaration of a "
        "function PellandraMessage_*(...) (${pellandra_read}); write each as "
        "`PELLANDRA_IPC_API <type> PELLANDRA_IPC_CALL PellandraMessage_<Name>(<parameters>);`")
endif()

set(PELLANDRA_EXPORTS_FILE ${PROJECT_BINARY_DIR}/PellandraIPC.exports)
list(JOIN PELLANDRA_EXPORTS "\n" pellandra_export_lines)
file(CONFIGURE OUTPUT ${PELLANDRA_EXPORTS_FILE} CONTENT "${pellandra_export_lines}\n" @ONLY)

if(WIN32)
    # The DLL's export table: the functions, undecorated, and nothing of the
    # static runtimes inside.
    set(PELLANDRA_LINKER_EXPORTS ${PROJECT_BINARY_DIR}/PellandraIPC.def)
    list(JOIN PELLANDRA_EXPORTS "\n    " pellandra_export_lines)
    file(CONFIGURE OUTPUT ${PELLANDRA_LINKER_EXPORTS}
        CONTENT "LIBRARY PellandraIPC.dll\nEXPORTS\n    ${pellandra_export_lines}\n" @ONLY)
else()
    # Only the C ABI leaves the library; every other symbol is local.
    set(PELLANDRA_LINKER_EXPORTS ${PROJECT_BINARY_DIR}/PellandraIPC.map)
    list(JOIN PELLANDRA_EXPORTS ";\n    " pellandra_export_lines)
    file(CONFIGURE OUTPUT ${PELLANDRA_LINKER_EXPORTS}
        CONTENT "{\n  global:\n    ${pellandra_export_lines};\n  local:\n    *;\n};\n" @ONLY)
endif()
