# Run by `cmake --install` (component "desktop"): writes the desktop entry with the paths
# of this installation. CMAKE_INSTALL_PREFIX is the prefix of this install (--prefix wins
# over the configured one), so the entry points at the icon that the same install lays
# down, and at the executable <prefix>/bin/tesselon-launcher, or at
# $TESSELON_BUNDLE/bin/tesselon-launcher when the environment names the bundle installed
# elsewhere (the entry and icon then live outside the bundle, which a bootstrap update
# replaces as a whole). DESTDIR is added by file(INSTALL) as usual.
#
# In: TESSELON_DESKTOP_TEMPLATE, the .desktop.in file; TESSELON_DESKTOP_STAGING, a folder of
# the build tree where the entry is written before it is installed.

if(DEFINED ENV{TESSELON_BUNDLE} AND NOT "$ENV{TESSELON_BUNDLE}" STREQUAL "")
  if(NOT IS_ABSOLUTE "$ENV{TESSELON_BUNDLE}")
    message(FATAL_ERROR "desktop entry: TESSELON_BUNDLE must be an absolute path: $ENV{TESSELON_BUNDLE}")
  endif()
  set(_exe "$ENV{TESSELON_BUNDLE}/bin/tesselon-launcher")
else()
  set(_exe "${CMAKE_INSTALL_PREFIX}/bin/tesselon-launcher")
endif()
set(_icon "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/scalable/apps/tesselon-launcher.svg")

# A desktop entry's values are strings with their own escapes (\\ for a backslash, no line
# breaks); the Exec key is also a command line: the program is quoted, and inside the
# quotes " ` $ \ are escaped with a backslash, and % is written %%.
if(_exe MATCHES "[\n\r\t]" OR _icon MATCHES "[\n\r\t]")
  message(FATAL_ERROR "desktop entry: the install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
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
_desktop_string(TESSELON_DESKTOP_ICON "${_icon}")

set(_staged "${TESSELON_DESKTOP_STAGING}/tesselon-launcher.desktop")
configure_file("${TESSELON_DESKTOP_TEMPLATE}" "${_staged}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${_staged}")
