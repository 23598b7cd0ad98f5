# Desktop integration, install component "desktop" (part of a plain `cmake --install`):
#   share/applications/tesselon-launcher.desktop            the menu entry
#   share/icons/hicolor/scalable/apps/tesselon-launcher.svg  its icon
# The entry names the executable and the icon by absolute paths. A bootstrap update replaces
# the bundle as a whole (what its release lacks is removed), so the entry belongs outside
# it, where the menu finds it:
#   cmake --install <build> --component bootstrap --prefix ~/.local/opt/tesselon-launcher
#   TESSELON_BUNDLE=~/.local/opt/tesselon-launcher cmake --install <build> --component desktop --prefix ~/.local
# Without TESSELON_BUNDLE the entry starts <prefix>/bin/tesselon-launcher.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tesselon-launcher.svg"
        DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
install(CODE "set(TESSELON_DESKTOP_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/tesselon-launcher.desktop.in\")
set(TESSELON_DESKTOP_STAGING \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entry\")"
        COMPONENT desktop)
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake" COMPONENT desktop)
