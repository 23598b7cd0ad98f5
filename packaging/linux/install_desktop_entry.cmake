# Run by `cmake --install` (component "desktop"): writes the desktop entry with the paths
# of this installation, and the command link. CMAKE_INSTALL_PREFIX is the prefix of this
# install (--prefix wins over the configured one). The entry starts
# <prefix>/bin/tesselon-launcher, or $TESSELON_BUNDLE/bin/tesselon-launcher when the
# environment names the bundle installed elsewhere (the entry and icons then live outside
# the bundle, which a bootstrap update replaces as a whole); in that case
# <prefix>/bin/tesselon-launcher becomes a link to it, so the command is found on PATH too
# ($TESSELON_COMMAND_DIR instead of bin when set: the Debian package puts the link in games/,
# where Debian keeps the commands of games). DESTDIR is added by file(INSTALL) as usual. The
# Debian package sets both variables itself (packaging/debian/cpack_project_config.cmake).
#
# In: TESSELON_DESKTOP_TEMPLATE, the entry's template; TESSELON_DESKTOP_STAGING, a folder of
# the build tree where the files are written before they are installed; TESSELON_DESKTOP_ID,
# the entry's file name without ".desktop", also the icon's name; TESSELON_DESKTOP_WM_CLASS.

set(_prefix_exe "${CMAKE_INSTALL_PREFIX}/bin/tesselon-launcher")
set(_exe "${_prefix_exe}")
if(DEFINED ENV{TESSELON_BUNDLE} AND NOT "$ENV{TESSELON_BUNDLE}" STREQUAL "")
  if(NOT IS_ABSOLUTE "$ENV{TESSELON_BUNDLE}")
    message(FATAL_ERROR "desktop entry: TESSELON_BUNDLE must be an absolute path: $ENV{TESSELON_BUNDLE}")
  endif()
  set(_exe "$ENV{TESSELON_BUNDLE}/bin/tesselon-launcher")
endif()

# A desktop entry's values are strings with their own escapes (\\ for a backslash, no line
# breaks); the Exec key is also a command line: the program is quoted, and inside the
# quotes " ` $ \ are escaped with a backslash, and % is written %%.
if(_exe MATCHES "[\n\r\t]")
  message(FATAL_ERROR "desktop entry: the path of the bootstrap holds a control character: ${_exe}")
endif()
function(_desktop_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
set(_quoted "${_exe}")
string(REPLACE "\\" "\\\\" _quoted "${_quoted}")
string(REPLACE "\"" "\\\"" _quoted "${_quoted}")
string(REPLACE "`" "\\`" _quoted "${_quoted}")
string(REPLACE "$" "\\$" _quoted "${_quoted}")
string(REPLACE "%" "%%" _quoted "${_quoted}")
_desktop_string(TESSELON_DESKTOP_EXEC "\"${_quoted}\"")
_desktop_string(TESSELON_DESKTOP_TRYEXEC "${_exe}")

# A folder of its own for each install: two installs from one build tree may run at once.
string(RANDOM LENGTH 16 _run)
set(_staging "${TESSELON_DESKTOP_STAGING}/${_run}")
file(MAKE_DIRECTORY "${_staging}")
configure_file("${TESSELON_DESKTOP_TEMPLATE}" "${_staging}/${TESSELON_DESKTOP_ID}.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${_staging}/${TESSELON_DESKTOP_ID}.desktop")

# The command link, absolute (the bundle is usually in another top-level folder). A real
# file at its place, a bootstrap installed into this prefix, is never replaced by a link.
set(_command_dir "${CMAKE_INSTALL_PREFIX}/bin")
if(DEFINED ENV{TESSELON_COMMAND_DIR} AND NOT "$ENV{TESSELON_COMMAND_DIR}" STREQUAL "")
  set(_command_dir "${CMAKE_INSTALL_PREFIX}/$ENV{TESSELON_COMMAND_DIR}")
endif()
set(_link "${_command_dir}/tesselon-launcher")
if(NOT _exe STREQUAL _link)
  if(EXISTS "$ENV{DESTDIR}${_link}" AND NOT IS_SYMLINK "$ENV{DESTDIR}${_link}")
    message(WARNING "desktop entry: $ENV{DESTDIR}${_link} is a file, not a link to ${_exe}; left as it is")
  else()
    file(CREATE_LINK "${_exe}" "${_staging}/tesselon-launcher" SYMBOLIC)
    file(INSTALL DESTINATION "${_command_dir}" TYPE PROGRAM FILES "${_staging}/tesselon-launcher")
  endif()
endif()
file(REMOVE_RECURSE "${_staging}")
