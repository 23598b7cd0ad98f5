# Every external library comes from a Debian package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# libsodium as our targets link it: its static archive for the executables a player starts
# (velmora_product_link sets VELMORA_STATIC_DEPENDENCIES on them), the shared library for
# everything else. The archive is not position-independent code, so no shared library
# (the demo core, which links the log module) may take it.
find_library(VELMORA_SODIUM_ARCHIVE NAMES libsodium.a HINTS ${SODIUM_LIBRARY_DIRS})
add_library(velmora_sodium INTERFACE)
add_library(velmora::sodium ALIAS velmora_sodium)
if(VELMORA_SODIUM_ARCHIVE)
  target_include_directories(velmora_sodium SYSTEM INTERFACE ${SODIUM_INCLUDE_DIRS})
  target_link_libraries(velmora_sodium INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:VELMORA_STATIC_DEPENDENCIES>>,${VELMORA_SODIUM_ARCHIVE},PkgConfig::SODIUM>")
else()
  target_link_libraries(velmora_sodium INTERFACE PkgConfig::SODIUM)
endif()

# utf8-cpp and the date library are header-only.
find_path(UTF8CPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
add_library(velmora_utf8cpp INTERFACE)
target_include_directories(velmora_utf8cpp SYSTEM INTERFACE "${UTF8CPP_INCLUDE_DIR}")
add_library(velmora::utf8cpp ALIAS velmora_utf8cpp)

find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(velmora_date INTERFACE)
target_include_directories(velmora_date SYSTEM INTERFACE "${DATE_INCLUDE_DIR}")
add_library(velmora::date ALIAS velmora_date)

# The LZMA SDK decoder ships as source in lzma-dev; it is compiled into a small
# library of our own with the SDK's plain malloc/free allocator.
set(LZMA_SDK_DIR /usr/include/lzma CACHE PATH "Folder holding the LZMA SDK's LzmaDec.c")
if(NOT EXISTS "${LZMA_SDK_DIR}/LzmaDec.c")
  message(FATAL_ERROR "LzmaDec.c not found in ${LZMA_SDK_DIR}: run scripts/setup.sh")
endif()
add_library(velmora_lzmasdk STATIC "${LZMA_SDK_DIR}/LzmaDec.c")
target_include_directories(velmora_lzmasdk SYSTEM PUBLIC "${LZMA_SDK_DIR}")
target_compile_definitions(velmora_lzmasdk PUBLIC _7ZIP_ST)
set_target_properties(velmora_lzmasdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(velmora::lzmasdk ALIAS velmora_lzmasdk)

# The SDK's encoder from the same package, for the operator's publishing tool and the
# decoder's round-trip tests; single-threaded (_7ZIP_ST), so callers run one per core.
add_library(velmora_lzmaenc STATIC "${LZMA_SDK_DIR}/LzmaEnc.c" "${LZMA_SDK_DIR}/LzFind.c")
target_link_libraries(velmora_lzmaenc PUBLIC velmora_lzmasdk)
set_target_properties(velmora_lzmaenc PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(velmora::lzmaenc ALIAS velmora_lzmaenc)

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
