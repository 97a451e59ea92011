# cmake -DMAP=<tarnwick-stub.map> -DNOTICES=<NOTICES-launcher.txt> -P check_launcher_notices.cmake
#
# Fails when the notices file does not name, by file name, every input from
# outside the project that the stub's link map (ld -Map) lists: each archive
# of which a member was linked, and each object file loaded by itself. The
# project's own objects (anything under a CMakeFiles/ folder of the build)
# are not counted. So a library that a change brings into the stub cannot go
# out without its notice.
cmake_minimum_required(VERSION 3.25)
if(NOT MAP OR NOT NOTICES)
    message(FATAL_ERROR "usage: cmake -DMAP=<link map> -DNOTICES=<notices file> -P check_launcher_notices.cmake")
endif()
foreach(_file IN ITEMS "${MAP}" "${NOTICES}")
    if(NOT EXISTS "${_file}")
        message(FATAL_ERROR "${_file} does not exist")
    endif()
endforeach()

file(STRINGS "${MAP}" _lines)
file(READ "${NOTICES}" _notices)
set(_inputs)
foreach(_line IN LISTS _lines)
    # "path/libx.a(member.o)" opens each entry of the map's list of the
    # archive members included; input sections further down are indented.
    if(_line MATCHES "^([^ \t(][^(]*\\.a)\\(([^)]+)\\)")
        set(_input "${CMAKE_MATCH_1}")
        set(_what "${CMAKE_MATCH_1}(${CMAKE_MATCH_2})")
    elseif(_line MATCHES "^LOAD (.+\\.(o|obj))$")
        set(_input "${CMAKE_MATCH_1}")
        set(_what "${CMAKE_MATCH_1}")
    else()
        continue()
    endif()
    if(_input MATCHES "/CMakeFiles/")
        continue()
    endif()
    get_filename_component(_name "${_input}" NAME)
    if(NOT _name IN_LIST _inputs)
        list(APPEND _inputs "${_name}")
        set(_example_${_name} "${_what}")
    endif()
endforeach()
if(NOT _inputs)
    message(FATAL_ERROR "${MAP} lists no input from outside the project: not a link map of the stub?")
endif()

set(_missing)
foreach(_name IN LISTS _inputs)
    string(FIND "${_notices}" "${_name}" _at)
    if(_at LESS 0)
        list(APPEND _missing "${_name} (${_example_${_name}})")
    endif()
endforeach()
if(_missing)
    list(JOIN _missing "\n  " _missing)
    message(FATAL_ERROR "${NOTICES} does not name these inputs that the stub's link map lists; add each with "
                        "its project's licence notice:\n  ${_missing}")
endif()
list(JOIN _inputs ", " _inputs)
message(STATUS "The notices name every input from outside the project: ${_inputs}")
