# Installing and packaging. The install components:
#   bootstrap  the bundle: bin/tesselon-launcher, libexec/tesselon-updater
#              (application/executables.cmake); part of a plain `cmake --install`
#   desktop    the menu entry, icons, AppStream description, the launcher's manual page and
#              command link (packaging/linux/desktop.cmake); part of a plain `cmake --install`
#   tools      tesselon-publish and logseal, their manual pages, the bash completion; only
#              on request (--component tools), so that they never land inside a bundle
#   debian     the Debian package's own documents: copyright, changelog, lintian overrides;
#              only on request
# and the Debian package of all four, made by CPack from this build folder:
#   cpack --config <build>/CPackConfig.cmake -G DEB -B <output folder>
# It holds the bundle in TESSELON_PACKAGE_BUNDLE_DIR and everything else under /usr.
# Included from the top CMakeLists.txt after the executables and the tools.

# TESSELON_APP_ID, the launcher's reverse-DNS id, is a build setting (cmake/BuildSettings.cmake):
# the updater's dialog looks up the icon by it.
set(TESSELON_STARTUP_WM_CLASS "tesselon-launcher" CACHE STRING
    "Window class of the launcher core's windows, for the desktop entry's StartupWMClass")
set(TESSELON_PACKAGE_BUNDLE_DIR "/opt/tesselon-launcher" CACHE STRING
    "Folder of the bundle in the Debian package")
set(TESSELON_PACKAGE_MAINTAINER "Tesselon operator <packages@example.com>" CACHE STRING
    "Maintainer field of the Debian package (name <address>)")
# A desktop-file id: dot-separated elements of letters, digits and underscores, none
# beginning with a digit (hyphens are allowed there, but AppStream ids advise against them).
if(NOT TESSELON_APP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$")
  message(FATAL_ERROR "TESSELON_APP_ID must be a reverse-DNS name such as com.example.tesselon.launcher, not \"${TESSELON_APP_ID}\"")
endif()
if(NOT TESSELON_STARTUP_WM_CLASS MATCHES "^[A-Za-z0-9_.-]+$")
  message(FATAL_ERROR "TESSELON_STARTUP_WM_CLASS must be letters, digits, '_', '.' or '-', not \"${TESSELON_STARTUP_WM_CLASS}\"")
endif()
if(NOT TESSELON_PACKAGE_BUNDLE_DIR MATCHES "^(/[A-Za-z0-9_.+-]+)+$" OR TESSELON_PACKAGE_BUNDLE_DIR MATCHES "/\\.\\.?(/|$)")
  message(FATAL_ERROR "TESSELON_PACKAGE_BUNDLE_DIR must be an absolute path without spaces, '.' or '..', not \"${TESSELON_PACKAGE_BUNDLE_DIR}\"")
endif()
if(NOT TESSELON_PACKAGE_MAINTAINER MATCHES "^[^<>\n]+ <[^<>@ \n]+@[^<>@ \n]+>$")
  message(FATAL_ERROR "TESSELON_PACKAGE_MAINTAINER must read \"Name <address>\", not \"${TESSELON_PACKAGE_MAINTAINER}\"")
endif()
set(TESSELON_PACKAGE_NAME tesselon-launcher)

# Directories made by an install are rwxr-xr-x whatever the umask, as a package needs them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The build number and revision; the dates of this build: SOURCE_DATE_EPOCH when set, else
# now (string(TIMESTAMP) honours it).
include(BuildSettings)
string(TIMESTAMP TESSELON_PACKAGE_DAY "%Y-%m-%d" UTC)
string(TIMESTAMP TESSELON_PACKAGE_RFC2822_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# velmora_gzip_file(<source> <output.gz> <target>): compresses a file at build time, as
# manual pages and changelogs are installed (-n: no name or time inside, reproducible).
find_program(VELMORA_GZIP gzip REQUIRED)
function(velmora_gzip_file source output target)
  add_custom_command(OUTPUT "${output}"
    COMMAND sh -c "\"$0\" -9n -c \"$1\" >\"$2.tmp\" && mv \"$2.tmp\" \"$2\"" "${VELMORA_GZIP}" "${source}" "${output}"
    DEPENDS "${source}"
    COMMENT "Compressing ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()

set(_packaging_out "${PROJECT_BINARY_DIR}/packaging")

# --- desktop -----------------------------------------------------------------------------
include("${PROJECT_SOURCE_DIR}/packaging/linux/desktop.cmake")

# --- tools -------------------------------------------------------------------------------
if(VELMORA_BUILD_TOOLS)
  set(_tool_targets tesselon-publish logseal)
  foreach(tool IN LISTS _tool_targets)
    velmora_gzip_file("${PROJECT_SOURCE_DIR}/packaging/linux/man/${tool}.1" "${_packaging_out}/tools/${tool}.1.gz"
                      ${tool}_manual)
    install(FILES "${_packaging_out}/tools/${tool}.1.gz" DESTINATION share/man/man1 COMPONENT tools EXCLUDE_FROM_ALL)
  endforeach()
  install(TARGETS ${_tool_targets} RUNTIME DESTINATION bin COMPONENT tools EXCLUDE_FROM_ALL)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/tesselon-publish.bash-completion"
          DESTINATION share/bash-completion/completions RENAME tesselon-publish COMPONENT tools EXCLUDE_FROM_ALL)
endif()

# --- debian ------------------------------------------------------------------------------
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in" "${_packaging_out}/debian/changelog" @ONLY)
velmora_gzip_file("${_packaging_out}/debian/changelog" "${_packaging_out}/debian/changelog.gz" debian_changelog)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${_packaging_out}/debian/changelog.gz"
        DESTINATION share/doc/${TESSELON_PACKAGE_NAME} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides"
        DESTINATION share/lintian/overrides RENAME ${TESSELON_PACKAGE_NAME} COMPONENT debian EXCLUDE_FROM_ALL)

# --- the Debian package --------------------------------------------------------------------
# Each component is installed with its own prefix, the bundle's apart from the rest; the
# desktop entry learns where the bundle is from the project config file.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TESSELON_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION "${TESSELON_BUILD_NUMBER}")
set(CPACK_PACKAGE_CONTACT "${TESSELON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tesselon launcher: keeps the game's launcher current and starts it")
# The long description, as lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The bootstrap a player starts to play Tesselon. It keeps the launcher's"
  "components current (the launcher core, and the Java runtime where its folder"
  "exists, in each player's work folder) through a manifest-driven update engine"
  "that downloads only what changed and verifies every file by SHA-1, and then"
  "runs the launcher core."
  ""
  "Also the operators' tools: tesselon-publish, which writes the site of releases"
  "the launcher downloads from, and logseal, which opens the sealed messages of a"
  "launcher log.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};bootstrap;${TESSELON_PACKAGE_BUNDLE_DIR}"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};desktop;/usr"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};tools;/usr"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/usr")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/debian/cpack_project_config.cmake")
set(CPACK_TESSELON_BUNDLE "${TESSELON_PACKAGE_BUNDLE_DIR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TESSELON_HELP_URL}")
# Depends: from the shared libraries the executables need (dpkg-shlibdeps, of dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system's CA certificates for HTTPS (unless the build names its own), zenity for the
# progress dialog and the message boxes of a graphical session.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, zenity")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
