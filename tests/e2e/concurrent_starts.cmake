# Concurrent starts against an outdated install: bootstraps built for a site reached over
# plain HTTP through a proxy on 127.0.0.1 (the test's loopback server, on a port chosen at
# run time), as build 1 (installed) and build 2 (published), and a launcher core that waits
# for the test. Included from this folder's CMakeLists.txt.
set(_concurrent_manifest_url
    "http://updates.tesselon.test/v1/products/launcher/0000000000000000000000000000000000000000/linux.json")

# The build-settings source of build `number` for the concurrent-start site.
include(BuildSettings)
set(_concurrent_template "${PROJECT_SOURCE_DIR}/common/src/buildsettings/build_settings.cpp.in")
file(STRINGS "${_concurrent_template}" _concurrent_lines REGEX "@TESSELON_[A-Z_]+_LITERAL@")
function(_concurrent_settings number out)
  set(TESSELON_BUILD_NUMBER "${number}")
  set(TESSELON_PRODUCT_MANIFEST_URL "${_concurrent_manifest_url}")
  set(TESSELON_CA_BUNDLE "")
  set(TESSELON_ERROR_REPORT_HOST "")
  foreach(line IN LISTS _concurrent_lines)
    string(REGEX MATCH "@TESSELON_([A-Z_]+)_LITERAL@" _ "${line}")
    _velmora_cxx_literal(TESSELON_${CMAKE_MATCH_1}_LITERAL "${TESSELON_${CMAKE_MATCH_1}}")
  endforeach()
  configure_file("${_concurrent_template}" "${CMAKE_CURRENT_BINARY_DIR}/concurrent_settings_${number}.cpp" @ONLY)
  set(${out} "${CMAKE_CURRENT_BINARY_DIR}/concurrent_settings_${number}.cpp" PARENT_SCOPE)
endfunction()

# A copy of an executable target with the settings of build `number`, in
# concurrent-bundle-<number>/<folder>; the executable's own sources are compiled once.
function(_concurrent_variant target number folder)
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(NOT TARGET ${target}-concurrent-objects)
    get_target_property(sources ${target} SOURCES)
    add_library(${target}-concurrent-objects OBJECT ${sources})
    target_link_libraries(${target}-concurrent-objects PRIVATE ${libs})
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_target_property(value ${target} ${property})
      if(value)
        set_property(TARGET ${target}-concurrent-objects PROPERTY ${property} "${value}")
      endif()
    endforeach()
    velmora_defaults(${target}-concurrent-objects)
  endif()
  _concurrent_settings(${number} settings)
  add_executable(${target}-concurrent-${number} $<TARGET_OBJECTS:${target}-concurrent-objects> "${settings}")
  target_link_libraries(${target}-concurrent-${number} PRIVATE ${libs})
  get_target_property(value ${target} LINK_OPTIONS)
  if(value)
    set_property(TARGET ${target}-concurrent-${number} PROPERTY LINK_OPTIONS "${value}")
  endif()
  velmora_defaults(${target}-concurrent-${number})
  set_target_properties(${target}-concurrent-${number} PROPERTIES
    OUTPUT_NAME ${target}
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/concurrent-bundle-${number}/${folder}")
endfunction()
foreach(number 1 2)
  _concurrent_variant(tesselon-launcher ${number} bin)
  _concurrent_variant(tesselon-updater ${number} libexec)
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
