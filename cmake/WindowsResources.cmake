# The Windows resources of what is shipped: a version resource of the
# project's one version in PellandraIPC.dll and pellandra.exe, which Explorer's
# Properties and installers read, and the command's application manifest.
# windres compiles them through CMake's RC language.
#
#   pellandra_add_version_resource(TARGET FILE_NAME FILE_TYPE DESCRIPTION [MANIFEST])
#
# FILE_TYPE is VFT_DLL or VFT_APP; MANIFEST, when given, is the application
# manifest embedded as the program's manifest resource (resource 1 of type
# RT_MANIFEST).
enable_language(RC)

set(PELLANDRA_RESOURCE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/resources)

function(pellandra_add_version_resource target file_name file_type description)
    set(PELLANDRA_RESOURCE_FILE_NAME ${file_name})
    set(PELLANDRA_RESOURCE_FILE_TYPE ${file_type})
    set(PELLANDRA_RESOURCE_DESCRIPTION ${description})
    get_filename_component(PELLANDRA_RESOURCE_INTERNAL_NAME ${file_name} NAME_WE)
    set(resource_dir ${PROJECT_BINARY_DIR}/resources/${target})
    set(PELLANDRA_RESOURCE_MANIFEST "")
    if(ARGC GREATER 4)
        configure_file(${ARGV4} ${resource_dir}/${PELLANDRA_RESOURCE_INTERNAL_NAME}.manifest @ONLY)
        # 1 is CREATEPROCESS_MANIFEST_RESOURCE_ID, 24 is RT_MANIFEST.
        set(PELLANDRA_RESOURCE_MANIFEST
            "1 24 \"${resource_dir}/${PELLANDRA_RESOURCE_INTERNAL_NAME}.manifest\"")
        set_property(SOURCE ${resource_dir}/version.rc TARGET_DIRECTORY ${target}
            APPEND PROPERTY OBJECT_DEPENDS
            ${resource_dir}/${PELLANDRA_RESOURCE_INTERNAL_NAME}.manifest)
    endif()
    configure_file(${PELLANDRA_RESOURCE_SOURCE_DIR}/version.rc.in ${resource_dir}/version.rc @ONLY)
    target_sources(${target} PRIVATE ${resource_dir}/version.rc)
endfunction()

pellandra_add_version_resource(PellandraIPC PellandraIPC.dll VFT_DLL
    "PellandraIPC: signed control instructions between the processes of a desktop user")
if(TARGET pellandra)
    pellandra_add_version_resource(pellandra pellandra.exe VFT_APP
        "pellandra: sends PellandraIPC instructions, runs a receiver, makes the secret"
        ${PELLANDRA_RESOURCE_SOURCE_DIR}/pellandra.manifest.in)
endif()
