# tarnwick_add_launcher(<target> BIN_DATA <file> [ICON <file>] [VERIFY ON|OFF])
#
# Links a launcher executable <target> that carries the bin data <file>. The
# block is verified first (every stream decoded by the host's Brotli library
# and its digest compared) unless VERIFY OFF; a block that fails is refused,
# naming the entry. ICON replaces the default icon; it must be an .ico file
# holding one 48 by 48 PNG image.
set(TARNWICK_PACK "" CACHE FILEPATH "The host build's tarnwick-pack, used to verify and pack bin data")
set(_tarnwick_cmake_dir "${CMAKE_CURRENT_LIST_DIR}")

function(tarnwick_add_launcher target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BIN_DATA;ICON;VERIFY" "")
    if(NOT ARG_BIN_DATA)
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): BIN_DATA is required")
    endif()
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tarnwick_add_launcher(${target}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT DEFINED ARG_VERIFY)
        set(ARG_VERIFY ON)
    endif()
    if(NOT ARG_ICON)
        set(ARG_ICON "${CMAKE_SOURCE_DIR}/libs/portable/res/tarnwick.ico")
    endif()
    get_filename_component(bin_data "${ARG_BIN_DATA}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.launcher")
    set(TARNWICK_BIN_DATA_FILE "${bin_data}")
    set(TARNWICK_ICON_FILE "${icon}")
    configure_file("${_tarnwick_cmake_dir}/bin_data.S.in" "${dir}/bin_data.S" @ONLY)
    configure_file("${_tarnwick_cmake_dir}/launcher.rc.in" "${dir}/launcher.rc" @ONLY)

    set(depends "${bin_data}")
    if(ARG_VERIFY)
        if(NOT TARNWICK_PACK)
            message(FATAL_ERROR "tarnwick_add_launcher(${target}): set TARNWICK_PACK to the host build's tarnwick-pack "
                                "(build the host preset first), or pass VERIFY OFF")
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
    endif()
    set_source_files_properties("${dir}/bin_data.S" PROPERTIES OBJECT_DEPENDS "${depends}")
    set_source_files_properties("${dir}/launcher.rc" PROPERTIES OBJECT_DEPENDS "${icon}")

    add_executable(${target} WIN32 "${dir}/bin_data.S" "${dir}/launcher.rc")
    target_link_libraries(${target} PRIVATE tarnwick_launcher_objects)
    if(ARG_VERIFY)
        add_dependencies(${target} ${target}_verify)
    endif()
endfunction()
