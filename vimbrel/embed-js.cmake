# Writes a JavaScript file as a C++ header that holds its text:
#   cmake -DINPUT=<file.js> -DOUTPUT=<header> -DNAME=<constant> -P embed-js.cmake
# The text becomes a raw string literal, so it must not hold the literal's
# closing sequence.
file(READ "${INPUT}" text)
string(FIND "${text}" ")js\"" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the sequence )js\" that would end the embedded literal")
endif()
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${input_name} at build time: do not edit.\n"
  "#pragma once\n"
  "constexpr const char ${NAME}[] = R\"js(${text})js\";\n")
# Rewritten only when the text changed, so that nothing rebuilds for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
