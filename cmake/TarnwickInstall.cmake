# Install rules of the toolkit and its release archives.
#
# The host build and the Windows build install into one prefix together:
#   bin/tarnwick-pack                            host build
#   share/tarnwick/cmake/TarnwickConfig*.cmake   host build (find_package(Tarnwick))
#   share/tarnwick/cmake/TarnwickLauncher.cmake  host build
#   share/tarnwick/tarnwick-stub.exe             Windows build
#   share/tarnwick/tarnwick.ico                  Windows build
#   share/doc/tarnwick/brotli/LICENSE            Windows build (the stub carries Brotli's decoder)
#   share/doc/tarnwick/NOTICES-launcher.txt      Windows build (what goes with every launcher)
#   share/doc/tarnwick/README.md, *.md (docs/)   Windows build (the user's documentation)
#   share/doc/tarnwick/LICENSE                   both
# The destinations are fixed, not GNUInstallDirs': the packer finds the stub
# and the icon at <its folder>/../share/tarnwick.
#
# The Windows build's component `windows_host` (installed only when asked
# for: cmake --install build/windows --component windows_host) adds the
# toolkit for Windows hosts: bin/tarnwick-pack.exe, the same CMake package
# and README-windows.txt.
#
# The host build makes both release archives with CPack (`cpack --preset
# toolkit`), from itself and the Windows build at TARNWICK_WINDOWS_BUILD:
#   tarnwick-<version>-linux-<arch>.tar.gz   the prefix above
#   tarnwick-<version>-windows-x64.zip       the Windows build's files, both components
#   tarnwick_<version>_<debian arch>.deb     the prefix above as /usr, with the
#                                            Debian copyright file and changelog
include(CMakePackageConfigHelpers)

set(_tarnwick_data share/tarnwick)
set(_tarnwick_doc share/doc/tarnwick)
set(_tarnwick_license "${CMAKE_SOURCE_DIR}/LICENSE")

# tarnwick_install_package(<install() arguments>...): the CMake package and
# the project's licence, with the given component arguments. The package is
# the same file from either build; it picks the packer of the host it runs on.
function(tarnwick_install_package)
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
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
    install(FILES
        "${CMAKE_BINARY_DIR}/package/TarnwickConfig.cmake"
        "${CMAKE_BINARY_DIR}/package/TarnwickConfigVersion.cmake"
        "${CMAKE_SOURCE_DIR}/cmake/TarnwickLauncher.cmake"
        DESTINATION ${_tarnwick_data}/cmake ${ARGN})
    install(FILES "${_tarnwick_license}" DESTINATION ${_tarnwick_doc} ${ARGN})
endfunction()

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
        install(FILES "${TARNWICK_BROTLI_LICENSE}" DESTINATION ${_tarnwick_doc}/brotli RENAME LICENSE)
    else()
        install(CODE "message(FATAL_ERROR \"No Brotli licence at '${TARNWICK_BROTLI_LICENSE}': set TARNWICK_BROTLI_LICENSE to the licence of the decoder the stub links\")")
    endif()
    # Every notice a launcher needs, its licences and the third-party code of
    # the stub (checked against the stub's link map by launcher.notices).
    install(FILES "${CMAKE_SOURCE_DIR}/NOTICES-launcher.txt" DESTINATION ${_tarnwick_doc})
    # The documentation, in one folder: the README's links into docs/ are
    # made to point beside it, where docs/ is installed.
    file(READ "${CMAKE_SOURCE_DIR}/README.md" _readme)
    string(REPLACE "](docs/" "](" _readme "${_readme}")
    file(WRITE "${CMAKE_BINARY_DIR}/package/README.md" "${_readme}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/README.md")
    file(GLOB _docs LIST_DIRECTORIES false CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/docs/*")
    install(FILES "${CMAKE_BINARY_DIR}/package/README.md" ${_docs} DESTINATION ${_tarnwick_doc})

    set(_windows_host COMPONENT windows_host EXCLUDE_FROM_ALL)
    if(TARGET tarnwick-pack)
        install(TARGETS tarnwick-pack RUNTIME DESTINATION bin ${_windows_host})
    else()
        install(CODE "message(FATAL_ERROR \"This Windows build has no tarnwick-pack.exe to install\")" ${_windows_host})
    endif()
    tarnwick_install_package(${_windows_host})
    # tarnwick-pack.exe carries, statically, the mingw-w64 runtime with its
    # thread library, GCC's C++ runtime and zlib: their licences go with it.
    install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright DESTINATION ${_tarnwick_doc}/mingw-w64
        ${_windows_host})
    install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION ${_tarnwick_doc}/gcc ${_windows_host})
    install(FILES /usr/share/doc/libz-mingw-w64-dev/copyright DESTINATION ${_tarnwick_doc}/zlib ${_windows_host})
    configure_file("${CMAKE_SOURCE_DIR}/packaging/README-windows.txt"
        "${CMAKE_BINARY_DIR}/package/README-windows.txt" @ONLY NEWLINE_STYLE CRLF)
    install(FILES "${CMAKE_BINARY_DIR}/package/README-windows.txt" DESTINATION . ${_windows_host})
    return()
endif()

install(TARGETS tarnwick-pack RUNTIME DESTINATION bin)
tarnwick_install_package()
# The packer carries OpenSSL's crypto library, zlib and GCC's C++ runtime,
# whose licences go with it.
install(FILES /usr/share/doc/libssl-dev/copyright DESTINATION ${_tarnwick_doc}/openssl)
install(FILES /usr/share/doc/zlib1g-dev/copyright DESTINATION ${_tarnwick_doc}/zlib)
install(FILES /usr/share/doc/gcc-12-base/copyright DESTINATION ${_tarnwick_doc}/gcc)
# The archive's own README, at its top, in the archive only.
set(TARNWICK_OLDEST_GLIBC "2.36" CACHE STRING
    "The oldest glibc that the Linux packer runs with (its highest GLIBC_ symbol version), named in its README")
configure_file("${CMAKE_SOURCE_DIR}/packaging/README-linux.txt" "${CMAKE_BINARY_DIR}/package/README-linux.txt" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package/README-linux.txt" DESTINATION . COMPONENT linux_archive EXCLUDE_FROM_ALL)
# The Debian package's copyright file (machine-readable) and changelog, in
# the .deb only; the changelog is dated by the commit, gzip names no time.
set(TARNWICK_DEB_MAINTAINER "The tarnwick authors <tarnwick@example.org>" CACHE STRING
    "The Maintainer of the Debian package, and of its changelog entry")
execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%cD
    OUTPUT_VARIABLE TARNWICK_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TARNWICK_DEB_DATE)
    string(TIMESTAMP TARNWICK_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file("${CMAKE_SOURCE_DIR}/packaging/debian-changelog.in" "${CMAKE_BINARY_DIR}/package/changelog" @ONLY)
execute_process(COMMAND gzip -9nc "${CMAKE_BINARY_DIR}/package/changelog"
    OUTPUT_FILE "${CMAKE_BINARY_DIR}/package/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/debian-copyright" DESTINATION ${_tarnwick_doc} RENAME copyright
    COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_BINARY_DIR}/package/changelog.gz" DESTINATION ${_tarnwick_doc} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/debian-lintian-overrides" DESTINATION share/lintian/overrides
    RENAME tarnwick COMPONENT deb EXCLUDE_FROM_ALL)

set(TARNWICK_WINDOWS_BUILD "${CMAKE_SOURCE_DIR}/build/windows" CACHE PATH
    "The configured Windows build whose files the release archives (cpack) carry")
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR tarnwick)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting launchers for 64-bit Windows applications")
set(CPACK_GENERATOR "TGZ;ZIP;DEB")
# The .deb: the Linux prefix under /usr (cmake/TarnwickCPackArchives.cmake).
# Its synopsis is the summary above; the description, what follows it.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNWICK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarnwick-pack makes one .exe of a 64-bit Windows application's files: on
every start it brings a per-user copy of the files up to date, then runs
the main program. The package holds the packer, the launcher stub it
completes, the default icon and a CMake package (find_package(Tarnwick)).")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
# Read by cpack for each archive (cpack -D may set it to another build).
set(CPACK_TARNWICK_WINDOWS_BUILD "${TARNWICK_WINDOWS_BUILD}")
set(CPACK_TARNWICK_LINUX_NAME "tarnwick-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_TARNWICK_WINDOWS_NAME "tarnwick-${PROJECT_VERSION}-windows-x64")
set(CPACK_TARNWICK_HOST_BUILD "${CMAKE_BINARY_DIR}")
set(CPACK_TARNWICK_LICENSE "${_tarnwick_license}")
# The archives date their files SOURCE_DATE_EPOCH when it is set (cpack
# honours it), else by the commit the tree was configured at, so that the
# same source gives the same archives.
execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE CPACK_TARNWICK_SOURCE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/TarnwickCPackArchives.cmake")
include(CPack)
