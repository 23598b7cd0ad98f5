# Installing and packaging. The install components:
#   bootstrap  the bundle: bin/tesselon-launcher, libexec/tesselon-updater
#              (application/executables.cmake); part of a plain `cmake --install`
#   desktop    the menu entry, icons, AppStream description, the launcher's manual page and
#              command link (packaging/linux/desktop.cmake); part of a plain `cmake --install`
#   tools      tesselon-publish and logseal, their manual pages, the bash completion; only
#              on request (--component tools), so that they never land inside a bundle
# Included from the top CMakeLists.txt after the executables and the tools.

set(TESSELON_APP_ID "com.example.tesselon.launcher" CACHE STRING
    "Reverse-DNS id of the launcher: desktop entry, icon and AppStream id (example.com until the operator's domain is set)")
set(TESSELON_STARTUP_WM_CLASS "tesselon-launcher" CACHE STRING
    "Window class of the launcher core's windows, for the desktop entry's StartupWMClass")
# A desktop-file id: dot-separated elements of letters, digits and underscores, none
# beginning with a digit (hyphens are allowed there, but AppStream ids advise against them).
if(NOT TESSELON_APP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$")
  message(FATAL_ERROR "TESSELON_APP_ID must be a reverse-DNS name such as com.example.tesselon.launcher, not \"${TESSELON_APP_ID}\"")
endif()
if(NOT TESSELON_STARTUP_WM_CLASS MATCHES "^[A-Za-z0-9_.-]+$")
  message(FATAL_ERROR "TESSELON_STARTUP_WM_CLASS must be letters, digits, '_', '.' or '-', not \"${TESSELON_STARTUP_WM_CLASS}\"")
endif()

# Directories made by an install are rwxr-xr-x whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The build number and revision; the dates of this build: SOURCE_DATE_EPOCH when set, else
# now (string(TIMESTAMP) honours it).
include(BuildSettings)
string(TIMESTAMP TESSELON_PACKAGE_DAY "%Y-%m-%d" UTC)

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
if(TARGET tesselon-launcher)
  include("${PROJECT_SOURCE_DIR}/packaging/linux/desktop.cmake")
endif()

# --- tools -------------------------------------------------------------------------------
set(_tool_targets)
foreach(tool tesselon-publish logseal)
  if(TARGET ${tool})
    list(APPEND _tool_targets ${tool})
    velmora_gzip_file("${PROJECT_SOURCE_DIR}/packaging/linux/man/${tool}.1" "${_packaging_out}/tools/${tool}.1.gz"
                      ${tool}_manual)
    install(FILES "${_packaging_out}/tools/${tool}.1.gz" DESTINATION share/man/man1 COMPONENT tools EXCLUDE_FROM_ALL)
  endif()
endforeach()
if(_tool_targets)
  install(TARGETS ${_tool_targets} RUNTIME DESTINATION bin COMPONENT tools EXCLUDE_FROM_ALL)
endif()
if(TARGET tesselon-publish)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/tesselon-publish.bash-completion"
          DESTINATION share/bash-completion/completions RENAME tesselon-publish COMPONENT tools EXCLUDE_FROM_ALL)
endif()
