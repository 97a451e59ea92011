# Install rules of the toolkit. The host build and the Windows build install
# into one prefix together:
#   bin/tarnwick-pack                            host build
#   share/tarnwick/cmake/TarnwickConfig*.cmake   host build (find_package(Tarnwick))
#   share/tarnwick/cmake/TarnwickLauncher.cmake  host build
#   share/tarnwick/tarnwick-stub.exe             Windows build
#   share/tarnwick/tarnwick.ico                  Windows build
#   share/doc/tarnwick/brotli/LICENSE            Windows build (the stub carries Brotli's decoder)
# The destinations are fixed, not GNUInstallDirs': the packer finds the stub
# and the icon at <its folder>/../share/tarnwick.
#
# The host build also makes the toolkit's .tar.gz with CPack (`cpack --preset
# toolkit`): it installs both builds, the Windows one from
# TARNWICK_WINDOWS_BUILD.
include(CMakePackageConfigHelpers)

set(_tarnwick_data share/tarnwick)

if(WIN32)
    # As linked, never stripped again: `tarnwick-pack build` relies on its
    # section layout.
    install(PROGRAMS "$<TARGET_FILE:tarnwick-stub>" DESTINATION ${_tarnwick_data})
    install(FILES "${CMAKE_SOURCE_DIR}/libs/portable/res/tarnwick.ico" DESTINATION ${_tarnwick_data})
    # Brotli's licence asks that its notice travel with every copy of the
    # decoder, and every launcher made from the stub is one.
    if(TARNWICK_BROTLI_PREFIX)
        set(_brotli_license "${TARNWICK_BROTLI_PREFIX}/LICENSE")
    else()
        set(_brotli_license "${TARNWICK_BROTLI_SOURCE_DIR}/LICENSE")
    endif()
    set(TARNWICK_BROTLI_LICENSE "${_brotli_license}" CACHE FILEPATH
        "The licence of the Brotli decoder linked into the stub, installed beside it")
    if(EXISTS "${TARNWICK_BROTLI_LICENSE}")
        install(FILES "${TARNWICK_BROTLI_LICENSE}" DESTINATION share/doc/tarnwick/brotli RENAME LICENSE)
    else()
        install(CODE "message(FATAL_ERROR \"No Brotli licence at '${TARNWICK_BROTLI_LICENSE}': set TARNWICK_BROTLI_LICENSE to the licence of the decoder the stub links\")")
    endif()
    return()
endif()

install(TARGETS tarnwick-pack RUNTIME DESTINATION bin)

set(TARNWICK_INSTALL_PACK bin/tarnwick-pack)
set(TARNWICK_INSTALL_STUB ${_tarnwick_data}/tarnwick-stub.exe)
set(TARNWICK_INSTALL_ICON ${_tarnwick_data}/tarnwick.ico)
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/TarnwickConfig.cmake.in"
    "${CMAKE_BINARY_DIR}/package/TarnwickConfig.cmake"
    INSTALL_DESTINATION ${_tarnwick_data}/cmake
    PATH_VARS TARNWICK_INSTALL_PACK TARNWICK_INSTALL_STUB TARNWICK_INSTALL_ICON
    NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# The packer is a host tool: a project for any target may use it.
write_basic_package_version_file("${CMAKE_BINARY_DIR}/package/TarnwickConfigVersion.cmake"
    COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES
    "${CMAKE_BINARY_DIR}/package/TarnwickConfig.cmake"
    "${CMAKE_BINARY_DIR}/package/TarnwickConfigVersion.cmake"
    "${CMAKE_SOURCE_DIR}/cmake/TarnwickLauncher.cmake"
    DESTINATION ${_tarnwick_data}/cmake)

set(TARNWICK_WINDOWS_BUILD "${CMAKE_SOURCE_DIR}/build/windows" CACHE PATH
    "The configured Windows build whose stub the toolkit package (cpack) carries")
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR tarnwick)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Self-extracting launchers for 64-bit Windows applications: the packager's toolkit")
set(CPACK_GENERATOR TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "tarnwick-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};tarnwick;ALL;/"
    "${TARNWICK_WINDOWS_BUILD};tarnwick;ALL;/")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/package/CPackChecks.cmake")
# Read by cpack before it installs anything: a missing Windows build would
# otherwise give a package without the stub or a bare "not found".
file(WRITE "${CMAKE_BINARY_DIR}/package/CPackChecks.cmake"
"if(NOT EXISTS \"${TARNWICK_WINDOWS_BUILD}/cmake_install.cmake\")
    message(FATAL_ERROR \"No configured Windows build at ${TARNWICK_WINDOWS_BUILD}: \"
                        \"configure it (cmake --preset windows) or set TARNWICK_WINDOWS_BUILD\")
endif()
")
include(CPack)
