# Build settings chosen by whoever builds and operates the bootstrap. They are CMake cache
# variables (set with -D at configure time) and end up in one small generated source, so a
# second configuration that differs only in them rebuilds almost nothing.

set(TESSELON_BUILD_NUMBER "1" CACHE STRING "Build number of the bootstrap (decimal digits)")
set(TESSELON_PRODUCT_MANIFEST_URL
    "https://manifests.example.com/v1/products/launcher/0000000000000000000000000000000000000000/linux.json"
    CACHE STRING "Default product-manifest URL of the launcher for Linux")
set(TESSELON_HELP_URL "https://www.example.com/tesselon" CACHE STRING "Link to the product's web page")
set(TESSELON_JAVA_MAIN_CLASS "net.tesselon.launcher.Main" CACHE STRING "Main class of the legacy Java launcher")
set(TESSELON_PRODUCT_ID "tesselon" CACHE STRING "Name of the per-user application-data folder")
set(TESSELON_SECOND_PRODUCT_ID "tesselon_dravosk" CACHE STRING "Identifier of the maker's second product")
set(TESSELON_APP_ID "com.example.tesselon.launcher" CACHE STRING
    "Reverse-DNS id of the launcher: desktop entry, icon and AppStream id (example.com until the operator's domain is set)")
set(TESSELON_ERROR_REPORT_HOST "" CACHE STRING "Host of the error-report service (empty: no reports are sent)")
set(TESSELON_ERROR_REPORT_PROJECT_ID "" CACHE STRING "Project number at the error-report service")
set(TESSELON_ERROR_REPORT_KEY "" CACHE STRING "Public key of the error-report project (32 hex digits)")
set(TESSELON_LOG_SEALING_PUBLIC_KEY "" CACHE STRING
    "Public key (64 hex digits) of whoever may read sealed log messages (empty: sealing fails closed)")
set(TESSELON_CA_BUNDLE "" CACHE STRING
    "PEM file of the CA certificates every HTTPS transfer trusts instead of the system's store (empty: the system's store)")
set(TESSELON_SELF_UPDATE ON CACHE BOOL
    "The bootstrap updates its own bundle (OFF: a package manager does, and only the launcher core and the runtime are updated)")
set(TESSELON_MAX_STREAMS 48 CACHE STRING
    "Requests in flight to an update server that speaks HTTP/2 (6 or less: HTTP/1.1 only, six at a time)")
if(NOT TESSELON_MAX_STREAMS MATCHES "^[0-9]+$" OR TESSELON_MAX_STREAMS LESS 1 OR TESSELON_MAX_STREAMS GREATER 128)
  message(FATAL_ERROR "TESSELON_MAX_STREAMS must be a whole number from 1 to 128, not \"${TESSELON_MAX_STREAMS}\"")
endif()
set(TESSELON_RELEASE_KEYS "" CACHE STRING
    "Public keys (64 hex digits each, comma separated) whose signatures a release must carry (empty: releases are not checked)")

# The trusted keys are checked here, so that a mistyped key fails the configure step instead
# of every player's update: 64 hex digits each, commas between them, blanks around each.
if(NOT TESSELON_RELEASE_KEYS MATCHES "^[ \t]*$")
  if(NOT TESSELON_RELEASE_KEYS MATCHES "^[0-9A-Fa-f, \t]*$")
    message(FATAL_ERROR "TESSELON_RELEASE_KEYS must be public keys of 64 hex digits separated by commas (tesselon-publish keygen prints one), not \"${TESSELON_RELEASE_KEYS}\"")
  endif()
  string(REPLACE "," ";" _release_keys "${TESSELON_RELEASE_KEYS}")
  foreach(_key IN LISTS _release_keys)
    string(STRIP "${_key}" _key)
    if(NOT _key MATCHES "^[0-9A-Fa-f]+$")
      message(FATAL_ERROR "TESSELON_RELEASE_KEYS must be public keys of 64 hex digits separated by commas (tesselon-publish keygen prints one); \"${_key}\" is not one")
    endif()
    string(LENGTH "${_key}" _length)
    if(NOT _length EQUAL 64)
      message(FATAL_ERROR "TESSELON_RELEASE_KEYS must be public keys of 64 hex digits separated by commas (tesselon-publish keygen prints one); \"${_key}\" has ${_length}")
    endif()
  endforeach()
endif()

# The build date: SOURCE_DATE_EPOCH when set (reproducible builds), else the configure time.
# (string(TIMESTAMP) honours SOURCE_DATE_EPOCH by itself.)
string(TIMESTAMP TESSELON_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)

# The revision: the checkout's HEAD, 40 zeros outside a git checkout.
set(TESSELON_GIT_HASH "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE _head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
    set(TESSELON_GIT_HASH "${_head}")
  endif()
endif()

# Escapes a value for a C++ string literal.
function(_velmora_cxx_literal var value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()
foreach(v BUILD_NUMBER BUILD_DATE GIT_HASH PRODUCT_MANIFEST_URL HELP_URL JAVA_MAIN_CLASS PRODUCT_ID
          SECOND_PRODUCT_ID APP_ID ERROR_REPORT_HOST ERROR_REPORT_PROJECT_ID ERROR_REPORT_KEY
          LOG_SEALING_PUBLIC_KEY CA_BUNDLE RELEASE_KEYS)
  _velmora_cxx_literal(TESSELON_${v}_LITERAL "${TESSELON_${v}}")
endforeach()
# A truth value, as C++ reads it.
if(TESSELON_SELF_UPDATE)
  set(TESSELON_SELF_UPDATE_FLAG true)
else()
  set(TESSELON_SELF_UPDATE_FLAG false)
endif()
