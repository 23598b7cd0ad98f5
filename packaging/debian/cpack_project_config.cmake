# Read by cpack before it installs the components into the package's tree (set as
# CPACK_PROJECT_CONFIG_FILE by cmake/Packaging.cmake). The install runs inside cpack, so
# the environment set here reaches packaging/linux/install_desktop_entry.cmake: the desktop
# entry and the command link name the bootstrap in the package's bundle folder, and the link
# is /usr/games/tesselon-launcher.
set(ENV{TESSELON_BUNDLE} "${CPACK_TESSELON_BUNDLE}")
set(ENV{TESSELON_COMMAND_DIR} games)
