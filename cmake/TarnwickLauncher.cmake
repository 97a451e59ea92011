# tarnwick_add_launcher(<target> APP_DIR <dir> MAIN <relpath> [ICON <ico>] [FOLDER <name>]
#                       [QUALITY <n>] [WINDOW <n>] [EXCLUDE <pattern>...]
#                       [DEPENDS <target-or-file>...])
# tarnwick_add_launcher(<target> BIN_DATA <file> [ICON <ico>] [FOLDER <name>] [VERIFY OFF])
#
# Makes the launcher ${CMAKE_CURRENT_BINARY_DIR}/<target>.exe with
# `tarnwick-pack build`, which completes the prebuilt launcher stub: no
# compiler or linker is needed, so a host-only project can use it. <target>
# is a custom target (built by default) whose property TARNWICK_LAUNCHER_FILE
# names the launcher. Relative paths are taken from CMAKE_CURRENT_SOURCE_DIR.
#
# APP_DIR: the block is packed from every file under <dir>; MAIN is the main
# program's path relative to <dir>; QUALITY and WINDOW are pack's Brotli
# settings; EXCLUDE's patterns are pack's --exclude (gitignore-style globs on
# paths relative to <dir>, letter case ignored), the entries they match left
# out unread. `tarnwick-pack build` runs at every build and decides by content,
# not by time stamps: it compares the folder's names and digests, the stub,
# the icon and the settings with what the launcher in place carries, makes
# the launcher again when anything differs (also a file restored with an
# older time stamp, as `cp -p`, `unzip` or `rsync -t` do) and otherwise
# leaves it untouched, its time stamp included, so that what depends on it
# is not made again. DEPENDS names targets or files that fill the folder, so
# that they are built first.
#
# BIN_DATA: the block that `tarnwick-pack pack` wrote. It is verified (every
# stream decoded, every digest compared) unless VERIFY OFF, which only
# deliberately damaged test blocks need.
#
# ICON: an .ico file holding a 48 by 48 PNG or BMP image, or such a PNG (default:
# the toolkit's icon). FOLDER: the application folder under Local AppData
# (default tarnwick, with a warning at build time); give each application its
# own, since --silent-install removes the folder with everything in it. The
# build refuses the folders Windows keeps there (Microsoft, Temp, ...).
#
# Reads TARNWICK_PACK (the tarnwick-pack program), TARNWICK_STUB (the launcher
# stub) and TARNWICK_DEFAULT_ICON (used when ICON is not given); an empty
# TARNWICK_STUB or TARNWICK_DEFAULT_ICON lets tarnwick-pack look for its own.
set(TARNWICK_PACK "" CACHE FILEPATH "The tarnwick-pack program (host build) that makes launchers")
if(NOT DEFINED TARNWICK_STUB)
    set(TARNWICK_STUB "")
endif()
if(NOT DEFINED TARNWICK_DEFAULT_ICON)
    set(TARNWICK_DEFAULT_ICON "")
endif()

function(tarnwick_add_launcher target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BIN_DATA;APP_DIR;MAIN;ICON;FOLDER;QUALITY;WINDOW;VERIFY"
                          "DEPENDS;EXCLUDE")
    set(where "tarnwick_add_launcher(${target})")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "${where}: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(ARG_BIN_DATA AND ARG_APP_DIR)
        message(FATAL_ERROR "${where}: give either BIN_DATA or APP_DIR, not both")
    endif()
    if(NOT ARG_BIN_DATA AND NOT ARG_APP_DIR)
        message(FATAL_ERROR "${where}: BIN_DATA or APP_DIR is required")
    endif()
    if(ARG_APP_DIR AND NOT ARG_MAIN)
        message(FATAL_ERROR "${where}: APP_DIR needs MAIN, the main program's path in the folder")
    endif()
    if(ARG_BIN_DATA AND (ARG_MAIN OR ARG_DEPENDS OR ARG_EXCLUDE OR DEFINED ARG_QUALITY OR DEFINED ARG_WINDOW))
        message(FATAL_ERROR "${where}: MAIN, QUALITY, WINDOW, EXCLUDE and DEPENDS go with APP_DIR, not BIN_DATA")
    endif()
    if(ARG_APP_DIR AND DEFINED ARG_VERIFY)
        message(FATAL_ERROR "${where}: VERIFY goes with BIN_DATA; a packed block is always verified")
    endif()
    if(NOT TARNWICK_PACK)
        message(FATAL_ERROR "${where}: set TARNWICK_PACK to tarnwick-pack")
    endif()

    set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}.exe")
    set(options -o "${output}" --quiet)
    set(depends "${TARNWICK_PACK}")
    if(TARNWICK_STUB)
        list(APPEND options --stub "${TARNWICK_STUB}")
        list(APPEND depends "${TARNWICK_STUB}")
    endif()
    if(ARG_ICON)
        get_filename_component(icon "${ARG_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    else()
        set(icon "${TARNWICK_DEFAULT_ICON}")
    endif()
    if(icon)
        list(APPEND options --icon "${icon}")
        list(APPEND depends "${icon}")
    endif()
    if(DEFINED ARG_FOLDER)
        list(APPEND options --folder "${ARG_FOLDER}")
    endif()

    if(ARG_APP_DIR)
        get_filename_component(app_dir "${ARG_APP_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        if(DEFINED ARG_QUALITY)
            list(APPEND options --quality "${ARG_QUALITY}")
        endif()
        if(DEFINED ARG_WINDOW)
            list(APPEND options --window "${ARG_WINDOW}")
        endif()
        foreach(pattern IN LISTS ARG_EXCLUDE)
            # --exclude=PATTERN: a pattern that begins with a dash stays a value.
            list(APPEND options "--exclude=${pattern}")
        endforeach()
        # Never made, so the command runs at every build; the launcher is
        # declared as a by-product, which Ninja checks again after the run
        # (restat), so an untouched launcher makes nothing after it run.
        set(always "${CMAKE_CURRENT_BINARY_DIR}/${target}.always")
        set_property(SOURCE "${always}" PROPERTY SYMBOLIC TRUE)
        add_custom_command(
            OUTPUT "${always}"
            BYPRODUCTS "${output}"
            COMMAND "${TARNWICK_PACK}" build "${app_dir}" --main "${ARG_MAIN}" ${options}
                    --cache "${CMAKE_CURRENT_BINARY_DIR}/${target}.stream-cache"
            DEPENDS ${depends} ${ARG_DEPENDS}
            COMMENT "Packing ${app_dir} into the launcher ${target}.exe (unless it carries the folder already)"
            VERBATIM)
        set(target_depends "${always}")
    else()
        get_filename_component(bin_data "${ARG_BIN_DATA}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        if(DEFINED ARG_VERIFY AND NOT ARG_VERIFY)
            list(APPEND options --no-verify)
        endif()
        add_custom_command(
            OUTPUT "${output}"
            COMMAND "${TARNWICK_PACK}" build --block "${bin_data}" ${options}
            DEPENDS ${depends} "${bin_data}"
            COMMENT "Making the launcher ${target}.exe"
            VERBATIM)
        set(target_depends "${output}")
    endif()
    add_custom_target(${target} ALL DEPENDS "${target_depends}")
    if(TARGET tarnwick-stub)
        # This source tree's own build: the stub is made first.
        add_dependencies(${target} tarnwick-stub)
    endif()
    set_target_properties(${target} PROPERTIES TARNWICK_LAUNCHER_FILE "${output}")
endfunction()
