# Desktop integration, install component "desktop" (part of a plain `cmake --install`):
#   share/applications/tesselon-launcher.desktop            the menu entry
#   share/icons/hicolor/scalable/apps/tesselon-launcher.svg  its icon
# The entry names the executable and the icon by the absolute paths of the install, so it
# also works when it is copied or linked into ~/.local/share/applications from a bundle
# elsewhere. The bootstrap bundle that updates replace is the "bootstrap" component alone.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tesselon-launcher.svg"
        DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
install(CODE "set(TESSELON_DESKTOP_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/tesselon-launcher.desktop.in\")
set(TESSELON_DESKTOP_STAGING \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entry\")"
        COMPONENT desktop)
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake" COMPONENT desktop)
