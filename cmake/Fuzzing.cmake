# Fuzz targets (libFuzzer), built only with -DVELMORA_BUILD_FUZZ=ON and clang. Every target
# of the build is then compiled for coverage and with AddressSanitizer and
# UndefinedBehaviorSanitizer, so that the fuzzer sees into the libraries it drives; such a
# build is for fuzzing only.
option(VELMORA_BUILD_FUZZ "Build the libFuzzer targets (clang only; instruments the whole build)" OFF)

if(VELMORA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMORA_BUILD_FUZZ needs clang's libFuzzer: configure with -DCMAKE_C_COMPILER=clang "
                        "-DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# velmora_add_fuzzer(<name> SOURCES ... [LIBS ...]): a libFuzzer executable (it brings its own main).
function(velmora_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  velmora_require_defined(${name} ${ARG_LIBS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  velmora_defaults(${name})
endfunction()
