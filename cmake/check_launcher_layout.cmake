# cmake -DLAUNCHER=<exe> -DLIMIT=<bytes> -P check_launcher_layout.cmake
#
# Fails when the launcher, less the file bytes of its bin data section
# (.tnwbin), is larger than LIMIT bytes (the size of the launcher itself,
# whatever block it carries), or when that section does not start on a 4 KiB
# boundary in the file (the build aligns it, so that Wine maps the block
# instead of copying it). Reads the PE section table directly, so that no
# tool of the cross toolchain is needed.
if(NOT LAUNCHER OR NOT LIMIT)
    message(FATAL_ERROR "usage: cmake -DLAUNCHER=<exe> -DLIMIT=<bytes> -P check_launcher_layout.cmake")
endif()
if(NOT EXISTS "${LAUNCHER}")
    message(FATAL_ERROR "${LAUNCHER}: no such file")
endif()

# Little-endian unsigned integer of `width` bytes at `offset`.
function(read_le out offset width)
    file(READ "${LAUNCHER}" hex OFFSET ${offset} LIMIT ${width} HEX)
    string(LENGTH "${hex}" length)
    math(EXPR expected "${width} * 2")
    if(NOT length EQUAL expected)
        message(FATAL_ERROR "${LAUNCHER}: cut off at offset ${offset}")
    endif()
    set(value 0)
    set(scale 1)
    math(EXPR last "${width} - 1")
    foreach(i RANGE 0 ${last})
        math(EXPR at "${i} * 2")
        string(SUBSTRING "${hex}" ${at} 2 byte)
        math(EXPR value "${value} + 0x${byte} * ${scale}")
        math(EXPR scale "${scale} * 256")
    endforeach()
    set(${out} ${value} PARENT_SCOPE)
endfunction()

file(READ "${LAUNCHER}" magic LIMIT 2 HEX)
if(NOT magic STREQUAL "4d5a")
    message(FATAL_ERROR "${LAUNCHER}: not a Windows executable")
endif()
read_le(pe 60 4)
file(READ "${LAUNCHER}" signature OFFSET ${pe} LIMIT 4 HEX)
if(NOT signature STREQUAL "50450000")
    message(FATAL_ERROR "${LAUNCHER}: no PE header")
endif()
math(EXPR at "${pe} + 6")
read_le(sections ${at} 2)
math(EXPR at "${pe} + 20")
read_le(optional_header ${at} 2)
math(EXPR table "${pe} + 24 + ${optional_header}")

set(block_bytes 0)
set(found OFF)
math(EXPR last "${sections} - 1")
foreach(i RANGE 0 ${last})
    math(EXPR entry "${table} + ${i} * 40")
    file(READ "${LAUNCHER}" name OFFSET ${entry} LIMIT 8 HEX)
    # ".tnwbin" and a NUL.
    if(name STREQUAL "2e746e7762696e00")
        math(EXPR at "${entry} + 16")
        read_le(block_bytes ${at} 4)
        math(EXPR at "${entry} + 20")
        read_le(block_offset ${at} 4)
        set(found ON)
    endif()
endforeach()
if(NOT found)
    message(FATAL_ERROR "${LAUNCHER}: no .tnwbin section")
endif()

math(EXPR misalignment "${block_offset} % 4096")
if(NOT misalignment EQUAL 0)
    message(FATAL_ERROR "${LAUNCHER}: its .tnwbin section starts at file offset ${block_offset}, not on a 4 KiB "
                        "boundary; 'tarnwick-pack align' moves it there")
endif()

file(SIZE "${LAUNCHER}" total)
math(EXPR own "${total} - ${block_bytes}")
if(own GREATER LIMIT)
    message(FATAL_ERROR "${LAUNCHER}: ${own} bytes without its bin data, over the limit of ${LIMIT}")
endif()
message(STATUS "${LAUNCHER}: ${own} bytes without its bin data (limit ${LIMIT})")
