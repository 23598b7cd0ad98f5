# The two executables and their install layout:
#   bin/tesselon-launcher      the bootstrap the player starts
#   libexec/tesselon-updater   the updater host the bootstrap hands an update to
# Included from application/CMakeLists.txt after the application libraries.

# The run sequences shared by both executables (and by the tests, which link scripted
# update configurations and tasks instead of the interim ones).
velmora_add_library(run_sequences
  INCLUDE_ROOT "${PROJECT_SOURCE_DIR}"
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/Common.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ConsoleProgressWindow.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/LogHistory.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ProgressText.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/RelaunchChain.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ZenityProgressWindow.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/StartPrologue.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/UpdateLock.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/UpdateLockPolicy.cpp"
  PUBLIC_DEPS velmora::app_utils velmora::launcher_config_common velmora::platform velmora::logging
  PRIVATE_DEPS velmora::buildsettings velmora::sentry_transport)

add_executable(tesselon-launcher "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
target_link_libraries(tesselon-launcher PRIVATE
  velmora::run_sequences velmora::launcher_config velmora::update_tasks velmora::start_tasks velmora::credits
  velmora::ferry velmora::buildsettings)
velmora_defaults(tesselon-launcher)
velmora_product_link(tesselon-launcher)

add_executable(tesselon-updater "${CMAKE_CURRENT_LIST_DIR}/updater_main.cpp")
target_link_libraries(tesselon-updater PRIVATE
  velmora::run_sequences velmora::launcher_config velmora::update_tasks velmora::start_tasks velmora::ferry
  velmora::buildsettings)
velmora_defaults(tesselon-updater)
velmora_product_link(tesselon-updater)

# The bundle (install component "bootstrap"); the other components and the Debian package
# are in cmake/Packaging.cmake.
install(TARGETS tesselon-launcher RUNTIME DESTINATION bin COMPONENT bootstrap)
install(TARGETS tesselon-updater RUNTIME DESTINATION libexec COMPONENT bootstrap)

