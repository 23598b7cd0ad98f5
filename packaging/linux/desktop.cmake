# Desktop integration, install component "desktop" (part of a plain `cmake --install`):
#   bin/tesselon-launcher                               a link to the bundle's bootstrap, when the
#                                                       bundle lives elsewhere (TESSELON_BUNDLE;
#                                                       games/ in the Debian package)
#   share/applications/<id>.desktop                     the menu entry
#   share/icons/hicolor/scalable/apps/<id>.svg          its icon, and PNG copies at
#   share/icons/hicolor/<n>x<n>/apps/<id>.png           16 to 512 px, rendered by rsvg-convert
#   share/metainfo/<id>.metainfo.xml                    the AppStream description
#   share/man/man6/tesselon-launcher.6.gz               the manual page
# <id> is TESSELON_APP_ID. The entry names the executable by its absolute path. A bootstrap
# update replaces the bundle as a whole (what its release lacks is removed), so the entry
# belongs outside it, where the menu finds it:
#   cmake --install <build> --component bootstrap --prefix ~/.local/opt/tesselon-launcher
#   TESSELON_BUNDLE=~/.local/opt/tesselon-launcher cmake --install <build> --component desktop --prefix ~/.local
# Without TESSELON_BUNDLE the entry starts <prefix>/bin/tesselon-launcher.
# Included from cmake/Packaging.cmake, which sets TESSELON_APP_ID, TESSELON_STARTUP_WM_CLASS
# and the gzip helper.

set(_desktop_out "${PROJECT_BINARY_DIR}/packaging/desktop")
set(_icon_svg "${CMAKE_CURRENT_LIST_DIR}/tesselon-launcher.svg")

# PNG icons, rendered at build time. Building never needs rsvg-convert: without it only the
# desktop component's install fails, saying what is missing.
find_program(TESSELON_RSVG_CONVERT rsvg-convert)
if(TESSELON_RSVG_CONVERT)
  set(_pngs)
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(_png "${_desktop_out}/icons/${size}x${size}/${TESSELON_APP_ID}.png")
    add_custom_command(OUTPUT "${_png}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${_desktop_out}/icons/${size}x${size}"
      COMMAND "${TESSELON_RSVG_CONVERT}" --width ${size} --height ${size} --output "${_png}" "${_icon_svg}"
      DEPENDS "${_icon_svg}"
      COMMENT "Rendering the ${size} px icon"
      VERBATIM)
    list(APPEND _pngs "${_png}")
    install(FILES "${_png}" DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
  endforeach()
  add_custom_target(desktop_icons ALL DEPENDS ${_pngs})
else()
  message(STATUS "desktop: rsvg-convert not found (librsvg2-bin); installing the desktop component will fail")
  install(CODE "message(FATAL_ERROR \"desktop: the PNG icons were not rendered: rsvg-convert (Debian package librsvg2-bin) was missing when ${PROJECT_BINARY_DIR} was configured\")"
          COMPONENT desktop)
endif()
install(FILES "${_icon_svg}" DESTINATION share/icons/hicolor/scalable/apps
        RENAME "${TESSELON_APP_ID}.svg" COMPONENT desktop)

# The AppStream description. Its release is this build.
configure_file("${CMAKE_CURRENT_LIST_DIR}/metainfo.xml.in" "${_desktop_out}/${TESSELON_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${_desktop_out}/${TESSELON_APP_ID}.metainfo.xml" DESTINATION share/metainfo COMPONENT desktop)

velmora_gzip_file("${CMAKE_CURRENT_LIST_DIR}/man/tesselon-launcher.6" "${_desktop_out}/tesselon-launcher.6.gz"
                  desktop_manual)
install(FILES "${_desktop_out}/tesselon-launcher.6.gz" DESTINATION share/man/man6 COMPONENT desktop)

# The entry and the link are written at install time, with the paths of that installation.
install(CODE "set(TESSELON_DESKTOP_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/desktop-entry.in\")
set(TESSELON_DESKTOP_STAGING \"${_desktop_out}/staging\")
set(TESSELON_DESKTOP_ID \"${TESSELON_APP_ID}\")
set(TESSELON_DESKTOP_WM_CLASS \"${TESSELON_STARTUP_WM_CLASS}\")"
        COMPONENT desktop)
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake" COMPONENT desktop)
