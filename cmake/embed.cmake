# Turns one file into a C++ header that holds its bytes as a constexpr std::string_view:
#
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed.cmake
#
# The bytes are written as \x escapes, so any content (quotes, backslashes, ")html(" markers,
# non-ASCII) comes through unchanged.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# 16 bytes (32 hex digits) per source line.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" lines "${lines}")
string(REGEX REPLACE "([^\n]+)" "    \"\\1\"" lines "${lines}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new" "// Generated from ${source} at build time; edit that file instead.
#pragma once

#include <string_view>

namespace quillon::embedded {

inline constexpr std::string_view ${NAME}{
${lines}\"\", ${size}};

}  // namespace quillon::embedded
")
# Leave an unchanged header alone, so what includes it is not rebuilt.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
