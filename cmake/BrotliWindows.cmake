# The reference Brotli decoder for the Windows launcher: built from a Brotli
# source tree (by default Debian's source package, fetched by scripts/setup)
# with this build's mingw-w64 toolchain into a prefix under the build tree,
# or taken from a prefix the packager already has.
include(ExternalProject)

set(TARNWICK_BROTLI_SOURCE_DIR "${CMAKE_SOURCE_DIR}/build/deps/brotli-1.0.9"
    CACHE PATH "Brotli source tree compiled for the Windows launcher")
set(TARNWICK_BROTLI_PREFIX ""
    CACHE PATH "A mingw-w64 build of Brotli (include/ and lib/ with libbrotlidec-static.a, libbrotlienc-static.a and libbrotlicommon-static.a); used instead of the source tree")

if(TARNWICK_BROTLI_PREFIX)
    set(_brotli_prefix "${TARNWICK_BROTLI_PREFIX}")
    add_custom_target(brotli_windows)
else()
    if(NOT EXISTS "${TARNWICK_BROTLI_SOURCE_DIR}/c/dec/decode.c")
        message(FATAL_ERROR "No Brotli source tree at ${TARNWICK_BROTLI_SOURCE_DIR}: run scripts/setup, "
                            "or set TARNWICK_BROTLI_SOURCE_DIR or TARNWICK_BROTLI_PREFIX")
    endif()
    set(_brotli_prefix "${CMAKE_BINARY_DIR}/brotli-prefix")
    ExternalProject_Add(brotli_windows
        SOURCE_DIR "${TARNWICK_BROTLI_SOURCE_DIR}"
        BINARY_DIR "${CMAKE_BINARY_DIR}/brotli-build"
        INSTALL_DIR "${_brotli_prefix}"
        CMAKE_ARGS
            "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
            -DCMAKE_BUILD_TYPE=Release
            -DBROTLI_DISABLE_TESTS=ON
            # The launcher carries the static dictionary compressed and hands
            # it to the decoder (libs/portable/src/decoder_dictionary.cpp).
            "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections -DBROTLI_EXTERNAL_DICTIONARY_DATA ${TARNWICK_PATH_MAPS}"
        BUILD_COMMAND ${CMAKE_COMMAND} --build . --target brotlidec-static brotlicommon-static
        INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory <INSTALL_DIR>/lib <INSTALL_DIR>/include
            COMMAND ${CMAKE_COMMAND} -E copy libbrotlidec-static.a libbrotlicommon-static.a <INSTALL_DIR>/lib
            COMMAND ${CMAKE_COMMAND} -E copy_directory "${TARNWICK_BROTLI_SOURCE_DIR}/c/include" <INSTALL_DIR>/include
        BUILD_BYPRODUCTS
            "${_brotli_prefix}/lib/libbrotlidec-static.a"
            "${_brotli_prefix}/lib/libbrotlicommon-static.a"
        EXCLUDE_FROM_ALL ON)
endif()

file(MAKE_DIRECTORY "${_brotli_prefix}/include")
add_library(brotli_decoder INTERFACE)
add_dependencies(brotli_decoder brotli_windows)
target_include_directories(brotli_decoder SYSTEM INTERFACE "${_brotli_prefix}/include")
# The decoder before the common part it uses.
target_link_libraries(brotli_decoder INTERFACE
    "${_brotli_prefix}/lib/libbrotlidec-static.a"
    "${_brotli_prefix}/lib/libbrotlicommon-static.a")

# The Windows packer's encoder and decoder, from the same source tree, built
# apart from the launcher's decoder: with the library's own defaults, so that
# nothing the launcher's build leaves out for size reaches the packer.
set(TARNWICK_BROTLI_TOOL_LIBS libbrotlienc-static.a libbrotlidec-static.a libbrotlicommon-static.a)
if(TARNWICK_BROTLI_PREFIX)
    set(_brotli_tool_prefix "${TARNWICK_BROTLI_PREFIX}")
    add_custom_target(brotli_windows_tool)
else()
    set(_brotli_tool_prefix "${CMAKE_BINARY_DIR}/brotli-tool-prefix")
    list(TRANSFORM TARNWICK_BROTLI_TOOL_LIBS PREPEND "${_brotli_tool_prefix}/lib/" OUTPUT_VARIABLE _tool_byproducts)
    ExternalProject_Add(brotli_windows_tool
        SOURCE_DIR "${TARNWICK_BROTLI_SOURCE_DIR}"
        BINARY_DIR "${CMAKE_BINARY_DIR}/brotli-tool-build"
        INSTALL_DIR "${_brotli_tool_prefix}"
        CMAKE_ARGS
            "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
            -DCMAKE_BUILD_TYPE=Release
            -DBROTLI_DISABLE_TESTS=ON
            "-DCMAKE_C_FLAGS=${TARNWICK_PATH_MAPS}"
        BUILD_COMMAND ${CMAKE_COMMAND} --build . --target brotlienc-static brotlidec-static brotlicommon-static
        INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory <INSTALL_DIR>/lib <INSTALL_DIR>/include
            COMMAND ${CMAKE_COMMAND} -E copy ${TARNWICK_BROTLI_TOOL_LIBS} <INSTALL_DIR>/lib
            COMMAND ${CMAKE_COMMAND} -E copy_directory "${TARNWICK_BROTLI_SOURCE_DIR}/c/include" <INSTALL_DIR>/include
        BUILD_BYPRODUCTS ${_tool_byproducts}
        EXCLUDE_FROM_ALL ON)
endif()

file(MAKE_DIRECTORY "${_brotli_tool_prefix}/include")
add_library(brotli_encoder INTERFACE)
add_dependencies(brotli_encoder brotli_windows_tool)
target_include_directories(brotli_encoder SYSTEM INTERFACE "${_brotli_tool_prefix}/include")
# The encoder and the decoder before the common part they use.
list(TRANSFORM TARNWICK_BROTLI_TOOL_LIBS PREPEND "${_brotli_tool_prefix}/lib/" OUTPUT_VARIABLE _tool_libs)
target_link_libraries(brotli_encoder INTERFACE ${_tool_libs})
