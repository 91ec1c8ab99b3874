# add_node_addon(<name> [CXX_EXCEPTIONS] SOURCES <files>...)
#
# Builds a Node-API add-on as <name>.node in the target's output folder.
#
# On Windows the add-on imports Node-API by delayed loading under the name
# "node.exe", and a notify hook (win_delay_load_hook.c) answers that name with
# the process's main executable, so the add-on binds to whatever executable
# hosts it (node.exe, an Electron app). The DLL is linked statically against
# the MinGW runtime and exports nothing: Node finds the module through the
# record that a static initializer hands to napi_module_register.
#
# On Linux the add-on is a plain shared object whose Node-API references
# resolve from the node process when it is loaded. libstdc++ and libgcc are
# linked in statically, as on Windows, so that the add-on needs only glibc,
# whatever C++ runtime the host system (or the host application) has; their
# symbols stay local to the add-on (--exclude-libs,ALL), so that nothing
# clashes with the host's own C++ runtime. The sanitizer build keeps the
# shared runtimes, whose allocation functions the sanitizers replace.

set(NODE_API_VERSION 8 CACHE STRING "Node-API version the add-ons are built against")

set(_node_modules "${PROJECT_SOURCE_DIR}/node_modules")
set(NODE_API_HEADERS_DIR "${_node_modules}/node-api-headers/include")
set(NODE_ADDON_API_DIR "${_node_modules}/node-addon-api")
foreach(_dir IN ITEMS "${NODE_API_HEADERS_DIR}" "${NODE_ADDON_API_DIR}")
  if(NOT EXISTS "${_dir}")
    message(FATAL_ERROR "${_dir} is missing: run npm ci first")
  endif()
endforeach()

if(WIN32)
  # One .def file for the whole Node-API surface. node_api.def repeats
  # napi_adjust_external_memory from js_native_api.def, so it is dropped
  # the second time.
  set(_def_dir "${_node_modules}/node-api-headers/def")
  set(_joined_def "${CMAKE_BINARY_DIR}/node_api_all.def")
  set(_delay_lib "${CMAKE_BINARY_DIR}/libnode_delay.a")
  add_custom_command(
    OUTPUT "${_delay_lib}"
    COMMAND ${CMAKE_COMMAND}
      -DIN1=${_def_dir}/js_native_api.def -DIN2=${_def_dir}/node_api.def
      -DOUT=${_joined_def}
      -P "${CMAKE_CURRENT_LIST_DIR}/join_def.cmake"
    COMMAND ${CMAKE_DLLTOOL} -d "${_joined_def}" -y "${_delay_lib}" -D node.exe
    DEPENDS "${_def_dir}/js_native_api.def" "${_def_dir}/node_api.def"
            "${CMAKE_CURRENT_LIST_DIR}/join_def.cmake"
    COMMENT "Making the delay-load import library for node.exe"
    VERBATIM)
  add_custom_target(node_delay_lib DEPENDS "${_delay_lib}")
  add_library(node_api_delay STATIC IMPORTED GLOBAL)
  set_target_properties(node_api_delay PROPERTIES IMPORTED_LOCATION "${_delay_lib}")
  add_dependencies(node_api_delay node_delay_lib)
endif()

function(add_node_addon name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CXX_EXCEPTIONS" "" "SOURCES")
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${ADDON_OUTPUT_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${ADDON_OUTPUT_DIR}")
  target_include_directories(${name} SYSTEM PRIVATE "${NODE_API_HEADERS_DIR}" "${NODE_ADDON_API_DIR}")
  target_compile_definitions(${name} PRIVATE NAPI_VERSION=${NODE_API_VERSION})
  if(ARG_CXX_EXCEPTIONS)
    target_compile_definitions(${name} PRIVATE NAPI_CPP_EXCEPTIONS)
  else()
    target_compile_definitions(${name} PRIVATE NAPI_DISABLE_CPP_EXCEPTIONS)
  endif()
  if(WIN32)
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/win_delay_load_hook.c")
    target_link_libraries(${name} PRIVATE node_api_delay delayimp)
    target_link_options(${name} PRIVATE
      -static -static-libgcc -static-libstdc++
      -Wl,--exclude-all-symbols)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/pe_delay_directory.sh" "${CMAKE_NM}" "$<TARGET_FILE:${name}>"
      VERBATIM)
  elseif(NOT ADDON_SANITIZE)
    target_link_options(${name} PRIVATE
      -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--gc-sections)
  endif()
endfunction()
