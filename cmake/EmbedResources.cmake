# Embedded resource sets: a set of files compiled into a library as constant data, reached
# at run time through cmrc::<set>::get_filesystem() (application/localization/ResourceStore.h).
#
#   velmora_embed_resources(<target> SET <name> WHENCE <dir> FILES <file>...)
#
# adds one generated source to <target>. Each file is stored under its path relative to
# WHENCE; all files must lie directly in WHENCE (a set has no subfolders). The generated
# source is rebuilt at build time whenever one of the files changes. The same file, run as a
# script (cmake -P), writes that source.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DVELMORA_EMBED_SET=<name> -DVELMORA_EMBED_LIST=<file with one path a line>
  #              -DVELMORA_EMBED_WHENCE=<dir> -DVELMORA_EMBED_OUTPUT=<source to write>
  foreach(v SET LIST WHENCE OUTPUT)
    if(NOT DEFINED VELMORA_EMBED_${v})
      message(FATAL_ERROR "EmbedResources: VELMORA_EMBED_${v} not given")
    endif()
  endforeach()
  file(STRINGS "${VELMORA_EMBED_LIST}" _files)
  set(_blobs "")
  set(_table "")
  set(_n 0)
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _name "${VELMORA_EMBED_WHENCE}" "${_file}")
    if(NOT _name MATCHES "^[A-Za-z0-9_.+-]+$")
      message(FATAL_ERROR "EmbedResources: '${_name}' must be a plain file name inside ${VELMORA_EMBED_WHENCE}")
    endif()
    file(SIZE "${_file}" _size)
    file(READ "${_file}" _hex HEX)
    # 16 bytes a line, each as 0xNN; a NUL follows the bytes (not counted), so an empty
    # file still gives a valid array.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(REPEAT "....." 16 _line)  # "0xNN," is five characters
    string(REGEX REPLACE "(${_line})" "\\1\n" _bytes "${_bytes}")
    string(APPEND _blobs "// ${_name}\nalignas(8) const unsigned char blob_${_n}[] = {\n${_bytes}0x00};\n\n")
    string(APPEND _table "    {\"${_name}\", blob_${_n}, ${_size}},\n")
    math(EXPR _n "${_n} + 1")
  endforeach()
  if(_n EQUAL 0)
    set(_table "    {nullptr, nullptr, 0},\n")
  endif()
  set(_source "// Generated from the files of the resource set \"${VELMORA_EMBED_SET}\" by\n// cmake/EmbedResources.cmake; every change is lost on the next build.\n")
  string(APPEND _source "#include \"application/localization/ResourceStore.h\"\n\n#include <cstddef>\n\nnamespace {\n\n")
  string(APPEND _source "${_blobs}")
  string(APPEND _source "const cmrc::detail::embedded_blob blobs[] = {\n${_table}};\n\n}  // namespace\n\n")
  string(APPEND _source "namespace cmrc::${VELMORA_EMBED_SET} {\n\nembedded_filesystem get_filesystem() {\n")
  string(APPEND _source "  // Built on the first call (thread-safe static initialisation) and kept until exit.\n")
  string(APPEND _source "  static const detail::resource_index index(blobs, ${_n});\n  return embedded_filesystem(index);\n}\n\n}  // namespace cmrc::${VELMORA_EMBED_SET}\n")
  file(WRITE "${VELMORA_EMBED_OUTPUT}" "${_source}")
  return()
endif()

function(velmora_embed_resources target)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  cmake_parse_arguments(ARG "" "SET;WHENCE" "FILES" ${ARGN})
  if(NOT ARG_SET MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "velmora_embed_resources: SET must be a C++ identifier, got '${ARG_SET}'")
  endif()
  get_filename_component(whence "${ARG_WHENCE}" ABSOLUTE)
  set(files "")
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(f "${f}" ABSOLUTE)
    list(APPEND files "${f}")
  endforeach()
  list(SORT files)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/resources_${ARG_SET}")
  set(list_file "${dir}/files.txt")
  set(output "${dir}/${ARG_SET}_resources.cpp")
  string(REPLACE ";" "\n" lines "${files}")
  # The list is rewritten only when it changes, so that adding or removing a file (seen
  # at configure time) regenerates the source and nothing else does.
  file(WRITE "${list_file}.new" "${lines}\n")
  configure_file("${list_file}.new" "${list_file}" COPYONLY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DVELMORA_EMBED_SET=${ARG_SET} "-DVELMORA_EMBED_LIST=${list_file}"
            "-DVELMORA_EMBED_WHENCE=${whence}" "-DVELMORA_EMBED_OUTPUT=${output}"
            -P "${script}"
    DEPENDS ${files} "${list_file}" "${script}"
    COMMENT "Embedding the resource set ${ARG_SET}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
