# Read by cpack once per archive, before it installs anything: chooses what
# each archive holds, and stops with a message where a missing build would
# otherwise give an archive without the stub or the packer.
set(_build "${CPACK_TARNWICK_WINDOWS_BUILD}")
if(NOT EXISTS "${_build}/cmake_install.cmake")
    message(FATAL_ERROR "No configured Windows build at ${_build}: configure it (cmake --preset windows) "
                        "or set TARNWICK_WINDOWS_BUILD")
endif()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_TARNWICK_SOURCE_DATE MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_TARNWICK_SOURCE_DATE}")
endif()

if(CPACK_GENERATOR STREQUAL "ZIP")
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_TARNWICK_WINDOWS_NAME}")
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${_build};tarnwick;Unspecified;/"
        "${_build};tarnwick;windows_host;/")
elseif(CPACK_GENERATOR STREQUAL "DEB")
    # The Linux prefix as /usr: the packer finds the stub and the icon at
    # /usr/bin/../share/tarnwick, find_package the CMake package under
    # /usr/share/tarnwick/cmake.
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${CPACK_TARNWICK_HOST_BUILD};tarnwick;ALL;/"
        "${CPACK_TARNWICK_HOST_BUILD};tarnwick;deb;/"
        "${_build};tarnwick;ALL;/")
else()
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_TARNWICK_LINUX_NAME}")
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${CPACK_TARNWICK_HOST_BUILD};tarnwick;ALL;/"
        "${CPACK_TARNWICK_HOST_BUILD};tarnwick;linux_archive;/"
        "${_build};tarnwick;ALL;/")
endif()
unset(_build)
