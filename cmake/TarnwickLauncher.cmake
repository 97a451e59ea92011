# tarnwick_add_launcher(<target> BIN_DATA <file> [ICON <file>] [VERIFY ON|OFF])
# tarnwick_add_launcher(<target> APP_DIR <dir> MAIN <relpath> [ICON <file>]
#                       [DEPENDS <target-or-file>...])
#
# Links a launcher executable <target> that carries a bin data block.
#
# BIN_DATA: the block is the file given (relative paths are taken from the
# current binary directory). It is verified first (every stream decoded by
# the host's Brotli library and its digest compared) unless VERIFY OFF; a
# block that fails is refused, naming the entry.
#
# APP_DIR: the block is packed at build time from every file under <dir>
# (relative paths are taken from the current binary directory) with
# TARNWICK_PACK and its defaults; MAIN is the main program's path relative
# to <dir>. The block is packed again when a file of the folder changes and
# when a file is added or removed: pack's depfile names every file and every
# folder, and a folder's time stamp changes with its entries. DEPENDS names
# targets or files that fill the folder, so that they are built first.
#
# ICON replaces the default icon; it must be an .ico file holding one 48 by 48
# PNG image.
#
# After linking, `tarnwick-pack align` moves the block's section to a page
# boundary in the file, so that Wine maps it from the file instead of copying
# it into private memory at every start. It needs TARNWICK_PACK, which every
# form but BIN_DATA with VERIFY OFF requires anyway; without a packer there
# such a launcher is left as linked (it works the same, at that cost).
set(TARNWICK_PACK "" CACHE FILEPATH "The host build's tarnwick-pack, used to verify and pack bin data")
set(_tarnwick_cmake_dir "${CMAKE_CURRENT_LIST_DIR}")

function(tarnwick_add_launcher target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BIN_DATA;APP_DIR;MAIN;ICON;VERIFY" "DEPENDS")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(ARG_BIN_DATA AND ARG_APP_DIR)
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): give either BIN_DATA or APP_DIR, not both")
    endif()
    if(NOT ARG_BIN_DATA AND NOT ARG_APP_DIR)
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): BIN_DATA or APP_DIR is required")
    endif()
    if(ARG_APP_DIR AND NOT ARG_MAIN)
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): APP_DIR needs MAIN, the main program's path in the folder")
    endif()
    if(ARG_BIN_DATA AND (ARG_MAIN OR ARG_DEPENDS))
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): MAIN and DEPENDS go with APP_DIR, not BIN_DATA")
    endif()
    if(ARG_APP_DIR AND DEFINED ARG_VERIFY)
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): VERIFY goes with BIN_DATA; a packed block needs none")
    endif()
    if(NOT DEFINED ARG_VERIFY)
        set(ARG_VERIFY ON)
    endif()
    if(NOT ARG_ICON)
        set(ARG_ICON "${CMAKE_SOURCE_DIR}/libs/portable/res/tarnwick.ico")
    endif()
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.launcher")

    if(ARG_APP_DIR)
        if(NOT TARNWICK_PACK)
            message(FATAL_ERROR "tarnwick_add_launcher(${target}): set TARNWICK_PACK to the host build's "
                                "tarnwick-pack (build the host preset first)")
        endif()
        get_filename_component(app_dir "${ARG_APP_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
        set(bin_data "${dir}/bin_data.bin")
        add_custom_command(
            OUTPUT "${bin_data}"
            COMMAND "${TARNWICK_PACK}" pack "${app_dir}" --main "${ARG_MAIN}" -o "${bin_data}"
                    --depfile "${dir}/bin_data.d" --cache "${dir}/stream-cache"
            DEPFILE "${dir}/bin_data.d"
            DEPENDS "${TARNWICK_PACK}" ${ARG_DEPENDS}
            COMMENT "Packing ${app_dir} for ${target}"
            VERBATIM)
        add_custom_target(${target}_bin_data DEPENDS "${bin_data}")
        set(depends "${bin_data}")
        set(prerequisite ${target}_bin_data)
    else()
        get_filename_component(bin_data "${ARG_BIN_DATA}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
        set(depends "${bin_data}")
        set(prerequisite "")
        if(ARG_VERIFY)
            if(NOT TARNWICK_PACK)
                message(FATAL_ERROR "tarnwick_add_launcher(${target}): set TARNWICK_PACK to the host build's "
                                    "tarnwick-pack (build the host preset first), or pass VERIFY OFF")
            endif()
            add_custom_command(
                OUTPUT "${dir}/verified.stamp"
                COMMAND "${TARNWICK_PACK}" verify --quiet "${bin_data}"
                COMMAND ${CMAKE_COMMAND} -E touch "${dir}/verified.stamp"
                DEPENDS "${bin_data}"
                COMMENT "Verifying the bin data of ${target}"
                VERBATIM)
            add_custom_target(${target}_verify DEPENDS "${dir}/verified.stamp")
            list(APPEND depends "${dir}/verified.stamp")
            set(prerequisite ${target}_verify)
        endif()
    endif()

    set(TARNWICK_BIN_DATA_FILE "${bin_data}")
    set(TARNWICK_ICON_FILE "${icon}")
    configure_file("${_tarnwick_cmake_dir}/bin_data.S.in" "${dir}/bin_data.S" @ONLY)
    configure_file("${_tarnwick_cmake_dir}/launcher.rc.in" "${dir}/launcher.rc" @ONLY)
    set_source_files_properties("${dir}/bin_data.S" PROPERTIES OBJECT_DEPENDS "${depends}")
    set_source_files_properties("${dir}/launcher.rc" PROPERTIES OBJECT_DEPENDS "${icon}")

    add_executable(${target} WIN32 "${dir}/bin_data.S" "${dir}/launcher.rc")
    target_link_libraries(${target} PRIVATE tarnwick_launcher_objects)
    if(ARG_APP_DIR OR ARG_VERIFY OR (TARNWICK_PACK AND EXISTS "${TARNWICK_PACK}"))
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND "${TARNWICK_PACK}" align --quiet "$<TARGET_FILE:${target}>"
            VERBATIM)
    endif()
    if(prerequisite)
        add_dependencies(${target} ${prerequisite})
    endif()
endfunction()

# What scripts/build-launcher needs to link a launcher for a block outside
# this build, taken from the same targets the launchers above link: the
# tools, and a response file with the objects, the Brotli decoder, the link
# options and the system libraries. Written at generate time, when the
# targets exist; build tarnwick_launcher_objects before using it.
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/tarnwick-launcher/tools.txt" CONTENT
"cxx=${CMAKE_CXX_COMPILER}
asm=${CMAKE_ASM_COMPILER}
rc=${CMAKE_RC_COMPILER}
")
set(_tarnwick_objects "$<TARGET_OBJECTS:tarnwick_launcher_objects>")
set(_tarnwick_brotli "$<TARGET_PROPERTY:brotli_decoder,INTERFACE_LINK_LIBRARIES>")
set(_tarnwick_options "$<TARGET_PROPERTY:tarnwick_launcher_objects,INTERFACE_LINK_OPTIONS>")
set(_tarnwick_system_libraries
    "$<FILTER:$<TARGET_PROPERTY:tarnwick_launcher_objects,INTERFACE_LINK_LIBRARIES>,EXCLUDE,^brotli_decoder$>")
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/tarnwick-launcher/link.rsp" CONTENT
"\"$<JOIN:${_tarnwick_objects},\"\n\">\"
\"$<JOIN:${_tarnwick_brotli},\"\n\">\"
$<JOIN:${_tarnwick_options},\n>
-l$<JOIN:${_tarnwick_system_libraries},\n-l>
${CMAKE_CXX_STANDARD_LIBRARIES}
")
