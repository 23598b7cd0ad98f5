# Helpers that give every target of ours the same standard, warnings and layout.

# velmora_defaults(<target>): C++20 and warnings for our own code only.
function(velmora_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
endfunction()

# velmora_require_defined(<who> <item>...): every velmora::<name> among the items must be
# defined already. The lists add their folders in dependency order, so a library or test
# that names one of ours not yet defined stands before what it needs: configure stops here,
# naming both, instead of building less or failing later.
function(velmora_require_defined who)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^velmora::" AND NOT TARGET ${item})
      file(RELATIVE_PATH here "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
      message(FATAL_ERROR "${who} (in ${here}/) needs ${item}, which is not defined yet: the folder that defines it "
                          "must come earlier in the lists (they are in dependency order)")
    endif()
  endforeach()
endfunction()

# velmora_add_library(<name> [INCLUDE_ROOT <dir>] SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library velmora_<name> with the alias velmora::<name>.
# INCLUDE_ROOT is the folder that includes are written relative to (default common/src).
# PUBLIC_DEPS and PRIVATE_DEPS must be defined before (velmora_require_defined): the lists are
# in dependency order, and no library links one defined after it.
function(velmora_add_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT "${PROJECT_SOURCE_DIR}/common/src")
  endif()
  velmora_require_defined(velmora::${name} ${ARG_PUBLIC_DEPS} ${ARG_PRIVATE_DEPS})
  add_library(velmora_${name} STATIC ${ARG_SOURCES})
  add_library(velmora::${name} ALIAS velmora_${name})
  target_include_directories(velmora_${name} PUBLIC "${ARG_INCLUDE_ROOT}")
  target_link_libraries(velmora_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  velmora_defaults(velmora_${name})
endfunction()

# velmora_add_test(<name> SOURCES ... [LIBS ...] [PROPERTIES ...])
# Declares a GoogleTest executable and registers every test in it with CTest.
# The tests run in their own build folder; VELMORA_TEST_DATA points at tests/data.
function(velmora_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  velmora_require_defined(${name} ${ARG_LIBS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  velmora_defaults(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_PROPERTIES})
endfunction()

# velmora_product_link(<target>): the link settings of an executable that a player starts.
# Every start pays for loading and binding the shared libraries before main runs, so:
#  - libsodium comes from its static archive where Debian ships one (one shared library
#    less to map, relocate and bind; velmora::sodium picks it for targets with the property
#    VELMORA_STATIC_DEPENDENCIES), libcurl, jsoncpp and the C++ runtime stay shared (no
#    static jsoncpp exists, and it needs the shared C++ runtime);
#  - -O1 and --as-needed: an optimised symbol hash table, and no library that nothing uses;
#  - -z now: every symbol bound at load (full RELRO: the binding table is read-only from
#    the start). Measured against lazy binding it costs nothing measurable at start
#    (bench/start/compare.sh), and no call pays a first-time resolution later.
function(velmora_product_link target)
  set_property(TARGET ${target} PROPERTY VELMORA_STATIC_DEPENDENCIES ON)
  target_link_options(${target} PRIVATE -Wl,-O1 -Wl,--as-needed -Wl,-z,now)
endfunction()
