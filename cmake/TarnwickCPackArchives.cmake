# Read by cpack once per archive, before it installs anything: chooses what
# each archive holds, and stops with a message where a missing build would
# otherwise give an archive without the stub or the packer.
set(_build "${CPACK_TARNWICK_WINDOWS_BUILD}")
if(NOT EXISTS "${_build}/cmake_install.cmake")
    message(FATAL_ERROR "No configured Windows build at ${_build}: configure it (cmake --preset windows) "
                        "or set TARNWICK_WINDOWS_BUILD")
endif()

if(CPACK_GENERATOR STREQUAL "ZIP")
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_TARNWICK_WINDOWS_NAME}")
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${_build};tarnwick;Unspecified;/"
        "${_build};tarnwick;windows_host;/")
else()
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_TARNWICK_LINUX_NAME}")
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${CPACK_TARNWICK_HOST_BUILD};tarnwick;ALL;/"
        "${_build};tarnwick;ALL;/")
endif()
unset(_build)
