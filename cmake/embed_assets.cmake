# Turns the built management page (web/dist) into a C++ source holding the asset table that
# the agent's static file handler serves: one entry per file, sorted by path in byte order so
# the handler can binary-search it, each with its path, MIME type and content bytes.
#
#   cmake -DWEB_DIST=<web/dist> -DOUTPUT=<file.cpp> -P cmake/embed_assets.cmake

if(NOT WEB_DIST OR NOT OUTPUT)
  message(FATAL_ERROR "embed_assets: WEB_DIST and OUTPUT are required")
endif()
if(NOT EXISTS "${WEB_DIST}/index.html")
  message(FATAL_ERROR "embed_assets: ${WEB_DIST}/index.html is missing; build the page first (web/build.sh)")
endif()

file(GLOB_RECURSE files RELATIVE "${WEB_DIST}" LIST_DIRECTORIES false "${WEB_DIST}/*")
# CMake compares strings with std::string's operator<, which is byte order.
list(SORT files COMPARE STRING)

function(content_type_of path out)
  string(REGEX MATCH "\\.[^./]*$" extension "${path}")
  string(TOLOWER "${extension}" extension)
  set(types
    ".html=text/html" ".js=text/javascript" ".mjs=text/javascript" ".css=text/css" ".png=image/png"
    ".svg=image/svg+xml" ".ico=image/x-icon" ".json=application/json" ".woff2=font/woff2"
    ".woff=font/woff" ".jpg=image/jpeg" ".jpeg=image/jpeg" ".gif=image/gif" ".webp=image/webp"
    ".txt=text/plain" ".map=application/json" ".wasm=application/wasm")
  set(type "application/octet-stream")
  foreach(pair IN LISTS types)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 ext)
    if(ext STREQUAL extension)
      list(GET pair 1 type)
      break()
    endif()
  endforeach()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

function(cxx_string_literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  if(path MATCHES "[\"\\\\]|[^ -~]")
    message(FATAL_ERROR "embed_assets: unexpected characters in asset path '${path}'")
  endif()
  file(READ "${WEB_DIST}/${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0x00")
  else()
    # Sixteen bytes per line keeps the generated file readable in a diff viewer.
    string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  content_type_of("${path}" type)
  cxx_string_literal("${path}" path_literal)
  string(APPEND arrays "// ${path}\nalignas(16) const unsigned char asset_${index}[] = {\n${bytes}\n};\n\n")
  string(APPEND entries "      {${path_literal}, \"${type}\", bytes_of(asset_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from web/dist by cmake/embed_assets.cmake; do not edit.
#include \"web/embedded_assets.h\"

#include <cstddef>

namespace lumaquill {
namespace {

${arrays}std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  static const EmbeddedAsset table[] = {
${entries}  };
  return table;
}

}  // namespace lumaquill
")

# Rewrite only on change so an unchanged page does not recompile the table.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
