# Run by cpack once the Debian packages are made (CPACK_POST_BUILD_SCRIPTS of
# cmake/Packaging.cmake): takes out of the runtime package the postinst and
# postrm that CPack adds and that do nothing but run ldconfig. The package's
# ldconfig trigger does that work, and without a postrm `dpkg -r` leaves no
# trace of the package. A script that does more than ldconfig stops the
# packaging: it would be lost here.
find_program(PELLANDRA_DPKG_DEB dpkg-deb REQUIRED)
set(ldconfig_only_script
    "^#!/bin/sh\n+set -e\n+if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n\tldconfig\nfi\n*$")
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(package_name "${package_file}" NAME)
    if(NOT package_name MATCHES "^${CPACK_PELLANDRA_RUNTIME_PACKAGE}_.*\\.deb$")
        continue()
    endif()
    set(tree "${package_file}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND ${PELLANDRA_DPKG_DEB} --raw-extract "${package_file}" "${tree}"
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb cannot unpack ${package_file}")
    endif()
    if(NOT EXISTS "${tree}/DEBIAN/triggers")
        message(FATAL_ERROR "${package_name} activates no ldconfig trigger: its scripts must stay")
    endif()
    foreach(script postinst postrm)
        set(script_file "${tree}/DEBIAN/${script}")
        if(NOT EXISTS "${script_file}")
            continue()
        endif()
        file(READ "${script_file}" script_text)
        if(NOT script_text MATCHES "${ldconfig_only_script}")
            message(FATAL_ERROR "The ${script} of ${package_name} does more than run ldconfig:\n"
                "${script_text}")
        endif()
        message(STATUS "${package_name}: the ldconfig trigger replaces the ${script}")
        file(REMOVE "${script_file}")
    endforeach()
    file(REMOVE "${package_file}")
    execute_process(COMMAND ${PELLANDRA_DPKG_DEB} --root-owner-group --build "${tree}" "${package_file}"
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb cannot pack ${package_file} again")
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
