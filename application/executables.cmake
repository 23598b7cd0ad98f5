# The two executables and their install layout:
#   bin/tesselon-launcher      the bootstrap the player starts
#   libexec/tesselon-updater   the updater host the bootstrap hands an update to
# Included from application/CMakeLists.txt after the application libraries.

# The run sequences of both executables (and of the tests, which hand them scripted stages:
# RunStages.h).
velmora_add_library(run_sequences
  INCLUDE_ROOT "${PROJECT_SOURCE_DIR}"
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/BootstrapMain.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/Common.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ConsoleProgressWindow.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/LogHistory.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ProgressText.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/RelaunchChain.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ZenityProgressWindow.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/StartPrologue.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/UpdateLock.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/UpdateLockPolicy.cpp"
  PUBLIC_DEPS velmora::app_utils velmora::launcher_config velmora::platform velmora::logging
  PRIVATE_DEPS velmora::buildsettings velmora::sentry_transport velmora::credits)

# The real stages the executables hand to the run sequences: the decisions, the update tasks
# and the start of the launcher core.
velmora_add_library(product_stages
  INCLUDE_ROOT "${PROJECT_SOURCE_DIR}"
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ProductStages.cpp"
  PUBLIC_DEPS velmora::launcher_config
  PRIVATE_DEPS velmora::update_tasks velmora::start_tasks)

add_executable(tesselon-launcher "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
target_link_libraries(tesselon-launcher PRIVATE
  velmora::run_sequences velmora::product_stages velmora::credits velmora::ferry velmora::buildsettings)
velmora_defaults(tesselon-launcher)
velmora_product_link(tesselon-launcher)

add_executable(tesselon-updater "${CMAKE_CURRENT_LIST_DIR}/updater_main.cpp")
target_link_libraries(tesselon-updater PRIVATE
  velmora::run_sequences velmora::product_stages velmora::ferry velmora::buildsettings)
velmora_defaults(tesselon-updater)
velmora_product_link(tesselon-updater)

# The bundle (install component "bootstrap"); the other components and the Debian package
# are in cmake/Packaging.cmake.
install(TARGETS tesselon-launcher RUNTIME DESTINATION bin COMPONENT bootstrap)
install(TARGETS tesselon-updater RUNTIME DESTINATION libexec COMPONENT bootstrap)

