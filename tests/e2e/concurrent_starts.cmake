# Concurrent starts against an outdated install: bootstraps built for a site reached over
# plain HTTP through a proxy on 127.0.0.1 (the test's loopback server, on a port chosen at
# run time), as build 1 (installed) and build 2 (published), and a launcher core that waits
# for the test. Included from this folder's CMakeLists.txt.
set(_concurrent_manifest_url
    "http://updates.tesselon.test/v1/products/launcher/0000000000000000000000000000000000000000/linux.json")

# The build-settings source of build `number` for the concurrent-start site.
function(_concurrent_settings number out)
  set(TESSELON_BUILD_NUMBER "${number}")
  set(TESSELON_PRODUCT_MANIFEST_URL "${_concurrent_manifest_url}")
  set(TESSELON_CA_BUNDLE "")
  set(TESSELON_ERROR_REPORT_HOST "")
  _settings_configure("${CMAKE_CURRENT_BINARY_DIR}/concurrent_settings_${number}.cpp")
  set(${out} "${CMAKE_CURRENT_BINARY_DIR}/concurrent_settings_${number}.cpp" PARENT_SCOPE)
endfunction()

# The bootstraps of builds 1 and 2, in concurrent-bundle-<number>/bin and /libexec.
foreach(number 1 2)
  _concurrent_settings(${number} _concurrent_settings_source)
  _settings_variant(tesselon-launcher concurrent ${number} "${_concurrent_settings_source}" concurrent-bundle-${number}/bin)
  _settings_variant(tesselon-updater concurrent ${number} "${_concurrent_settings_source}" concurrent-bundle-${number}/libexec)
endforeach()

add_library(gated_core SHARED gated_core.cpp)
set_target_properties(gated_core PROPERTIES
  OUTPUT_NAME launcher
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/gated-core"
  CXX_VISIBILITY_PRESET hidden)
velmora_defaults(gated_core)

velmora_add_test(concurrent_starts_test
  SOURCES concurrent_starts_test.cpp
  LIBS velmora::test_support velmora::loopback_server velmora::publish velmora::ferry velmora::logging
  PROPERTIES LABELS app TIMEOUT 600)
add_dependencies(concurrent_starts_test gated_core
  tesselon-launcher-concurrent-1 tesselon-updater-concurrent-1 tesselon-launcher-concurrent-2
  tesselon-updater-concurrent-2)
target_compile_definitions(concurrent_starts_test PRIVATE
  CONCURRENT_OLD_BUNDLE="${CMAKE_CURRENT_BINARY_DIR}/concurrent-bundle-1"
  CONCURRENT_NEW_BUNDLE="${CMAKE_CURRENT_BINARY_DIR}/concurrent-bundle-2"
  CONCURRENT_CORE="$<TARGET_FILE:gated_core>"
  CONCURRENT_MANIFEST_URL="${_concurrent_manifest_url}")
