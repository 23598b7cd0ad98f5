# The credits document: one entry per open-source library this build contains, read at
# configure time from the Debian package that provides the files the build really uses
# (dpkg-query -S on them): the package's version, home page and copyright file. Upgrading a
# package re-runs the configure step (its dpkg file list is a configure dependency), so the
# entries never go stale.
#
#   velmora_generate_credits(<output.cpp>)
#
# writes a C++ source defining COMMON_LICENSES (every library) and CURL_LICENSES (zlib and
# libcurl), both NUL-terminated JSON documents {"libraries": [{name, version, url, license}]}.
# Needs the variables of cmake/Dependencies.cmake.

# Escapes `text` as the contents of a JSON string.
function(_velmora_json_escape var text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  # The other control characters; copyright files rarely hold one, but a form feed does occur.
  foreach(code RANGE 1 31)
    if(code EQUAL 9 OR code EQUAL 10 OR code EQUAL 13)
      continue()
    endif()
    string(ASCII ${code} ch)
    string(FIND "${text}" "${ch}" at)
    if(NOT at EQUAL -1)
      math(EXPR hex "${code}" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${hex}" 2 -1 hex)
      string(LENGTH "${hex}" len)
      if(len EQUAL 1)
        set(hex "0${hex}")
      endif()
      string(REPLACE "${ch}" "\\u00${hex}" text "${text}")
    endif()
  endforeach()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Sets <prefix>_FOUND, _VERSION, _URL, _LICENSE for the package that owns `probe`.
function(_velmora_package_of prefix probe fallback_url)
  set(${prefix}_FOUND FALSE PARENT_SCOPE)
  if(NOT EXISTS "${probe}")
    message(WARNING "Credits: ${probe} not found; its library is left out of the credits")
    return()
  endif()
  file(REAL_PATH "${probe}" real)
  execute_process(COMMAND "${VELMORA_DPKG_QUERY}" -S "${real}"
                  OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 AND NOT real STREQUAL probe)
    execute_process(COMMAND "${VELMORA_DPKG_QUERY}" -S "${probe}"
                    OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  # "libfoo-dev:amd64: /usr/include/foo.h" (diversions are reported on other lines)
  if(NOT rc EQUAL 0 OR NOT owner MATCHES "(^|\n)([a-z0-9][a-z0-9+.-]*)(:[a-z0-9]+)?: /")
    message(WARNING "Credits: no Debian package owns ${probe}; its library is left out of the credits")
    return()
  endif()
  set(package "${CMAKE_MATCH_2}")
  set(package_arch "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
  execute_process(COMMAND "${VELMORA_DPKG_QUERY}" -W "-f=\${Version}\n\${Homepage}\n" "${package_arch}"
                  OUTPUT_VARIABLE fields RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "^([^\n]*)\n([^\n]*)" _ "${fields}")
  set(version "${CMAKE_MATCH_1}")
  set(url "${CMAKE_MATCH_2}")
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT rc EQUAL 0 OR version STREQUAL "" OR NOT EXISTS "${copyright}")
    message(WARNING "Credits: version or ${copyright} of ${package} not found; left out of the credits")
    return()
  endif()
  file(READ "${copyright}" license)
  string(STRIP "${license}" license)
  if(license STREQUAL "")
    message(WARNING "Credits: ${copyright} is empty; ${package} is left out of the credits")
    return()
  endif()
  if(url STREQUAL "")
    set(url "${fallback_url}")
  endif()
  # A package upgrade rewrites its file list and copyright file: configure again then.
  foreach(dep "/var/lib/dpkg/info/${package_arch}.list" "/var/lib/dpkg/info/${package}.list" "${copyright}")
    if(EXISTS "${dep}")
      set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dep}")
    endif()
  endforeach()
  set(${prefix}_FOUND TRUE PARENT_SCOPE)
  set(${prefix}_PACKAGE "${package}" PARENT_SCOPE)
  set(${prefix}_VERSION "${version}" PARENT_SCOPE)
  set(${prefix}_URL "${url}" PARENT_SCOPE)
  set(${prefix}_LICENSE "${license}" PARENT_SCOPE)
endfunction()

function(velmora_generate_credits output)
  find_program(VELMORA_DPKG_QUERY dpkg-query)
  if(NOT VELMORA_DPKG_QUERY)
    message(WARNING "Credits: dpkg-query not found; the credits document stays empty")
  endif()

  # The libraries, in the order of the document: display name, a file of the library that
  # this build uses, and the home page to use when the package names none.
  find_file(VELMORA_SODIUM_HEADER sodium.h HINTS ${SODIUM_INCLUDE_DIRS} NO_CACHE)
  find_file(VELMORA_JSONCPP_HEADER json/json.h HINTS ${JSONCPP_INCLUDE_DIRS} PATH_SUFFIXES jsoncpp NO_CACHE)
  find_file(VELMORA_CURL_HEADER curl/curl.h HINTS ${CURL_INCLUDE_DIRS} NO_CACHE)
  find_file(VELMORA_ZLIB_HEADER zlib.h HINTS ${ZLIB_INCLUDE_DIRS} NO_CACHE)
  set(libraries
    "libsodium|${VELMORA_SODIUM_HEADER}|https://libsodium.org/"
    "Date|${DATE_INCLUDE_DIR}/date/date.h|https://github.com/HowardHinnant/date"
    "UTF8-CPP|${UTF8CPP_INCLUDE_DIR}/utf8.h|https://github.com/nemtrif/utfcpp"
    "zlib|${VELMORA_ZLIB_HEADER}|https://zlib.net/"
    "libcurl|${VELMORA_CURL_HEADER}|https://curl.se/"
    "jsoncpp|${VELMORA_JSONCPP_HEADER}|https://github.com/open-source-parsers/jsoncpp"
    "lzma SDK|${LZMA_SDK_DIR}/LzmaDec.c|https://www.7-zip.org/sdk.html")

  set(common "")
  set(curl "")
  foreach(entry IN LISTS libraries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 probe)
    list(GET parts 2 fallback_url)
    if(NOT VELMORA_DPKG_QUERY)
      continue()
    endif()
    _velmora_package_of(lib "${probe}" "${fallback_url}")
    if(NOT lib_FOUND)
      continue()
    endif()
    message(STATUS "Credits: ${name} ${lib_VERSION} (${lib_PACKAGE})")
    _velmora_json_escape(j_name "${name}")
    _velmora_json_escape(j_version "${lib_VERSION}")
    _velmora_json_escape(j_url "${lib_URL}")
    _velmora_json_escape(j_license "${lib_LICENSE}")
    set(object "{\"name\": \"${j_name}\", \"version\": \"${j_version}\", \"url\": \"${j_url}\", \"license\": \"${j_license}\"}")
    if(common STREQUAL "")
      set(common "${object}")
    else()
      string(APPEND common ",\n${object}")
    endif()
    if(name STREQUAL "zlib" OR name STREQUAL "libcurl")
      if(curl STREQUAL "")
        set(curl "${object}")
      else()
        string(APPEND curl ",\n${object}")
      endif()
    endif()
  endforeach()

  # The documents as files (for whoever wants to read them), then as byte arrays.
  get_filename_component(dir "${output}" DIRECTORY)
  set(source "// Generated at configure time by cmake/Credits.cmake from the installed Debian packages;\n// every change is lost on the next configure.\n#include \"application/tasks/Credits.h\"\n\n")
  foreach(doc COMMON_LICENSES CURL_LICENSES)
    if(doc STREQUAL "COMMON_LICENSES")
      set(body "${common}")
    else()
      set(body "${curl}")
    endif()
    set(json_file "${dir}/${doc}.json")
    file(WRITE "${json_file}.new" "{\"libraries\": [\n${body}\n]}\n")
    configure_file("${json_file}.new" "${json_file}" COPYONLY)
    file(READ "${json_file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(REPEAT "......." 16 line)  # "'\xNN'," is seven characters
    string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
    string(APPEND source "extern const char ${doc}[] = {\n${bytes}'\\0'};\n\n")
  endforeach()
  file(WRITE "${output}.new" "${source}")
  configure_file("${output}.new" "${output}" COPYONLY)
endfunction()
