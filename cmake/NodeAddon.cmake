# add_node_addon(<name> [CXX_EXCEPTIONS] [SOURCES <files>...])
#
# Builds a Node-API add-on as <name>.node in the target's output folder, from
# its sources and any add_node_addon_objects library linked to it.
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
  # An import library for the whole Node-API surface under the name
  # "node.exe", made from one .def file. node_api.def repeats
  # napi_adjust_external_memory from js_native_api.def, so it is dropped
  # the second time. The add-ons link it with --delayload=node.exe: LLD then
  # makes the delay-import directory, its descriptors and the thunks that
  # call the delay-load helper (MinGW-w64's delayimp library).
  set(_def_dir "${_node_modules}/node-api-headers/def")
  set(_joined_def "${CMAKE_BINARY_DIR}/node_api_all.def")
  set(_import_lib "${CMAKE_BINARY_DIR}/libnode_api.a")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_machine i386:x86-64)
  else()
    set(_machine i386)
  endif()
  add_custom_command(
    OUTPUT "${_import_lib}"
    COMMAND ${CMAKE_COMMAND}
      -DIN1=${_def_dir}/js_native_api.def -DIN2=${_def_dir}/node_api.def
      -DOUT=${_joined_def}
      -P "${CMAKE_CURRENT_LIST_DIR}/join_def.cmake"
    COMMAND ${CMAKE_DLLTOOL} -m ${_machine} -d "${_joined_def}" -l "${_import_lib}" -D node.exe
    DEPENDS "${_def_dir}/js_native_api.def" "${_def_dir}/node_api.def"
            "${CMAKE_CURRENT_LIST_DIR}/join_def.cmake"
    COMMENT "Making the import library for node.exe"
    VERBATIM)
  add_custom_target(node_api_import_lib DEPENDS "${_import_lib}")
  add_library(node_api_import STATIC IMPORTED GLOBAL)
  set_target_properties(node_api_import PROPERTIES IMPORTED_LOCATION "${_import_lib}")
  add_dependencies(node_api_import node_api_import_lib)
endif()

# The compile settings every add-on's own code is built with: the Node-API
# and node-addon-api headers, the Node-API version, hidden symbols.
function(_node_addon_compile_settings name cxx_exceptions)
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} SYSTEM PRIVATE "${NODE_API_HEADERS_DIR}" "${NODE_ADDON_API_DIR}")
  target_compile_definitions(${name} PRIVATE NAPI_VERSION=${NODE_API_VERSION})
  if(cxx_exceptions)
    target_compile_definitions(${name} PRIVATE NAPI_CPP_EXCEPTIONS)
  else()
    target_compile_definitions(${name} PRIVATE NAPI_DISABLE_CPP_EXCEPTIONS)
  endif()
endfunction()

# add_node_addon_objects(<name> [CXX_EXCEPTIONS] SOURCES <files>...)
#
# Compiles an add-on's sources once, as an OBJECT library, for add-ons that
# link them (target_link_libraries): the shipped add-on and its test builds.
function(add_node_addon_objects name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CXX_EXCEPTIONS" "" "SOURCES")
  add_library(${name} OBJECT ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  _node_addon_compile_settings(${name} "${ARG_CXX_EXCEPTIONS}")
endfunction()

function(add_node_addon name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CXX_EXCEPTIONS" "" "SOURCES")
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY "${ADDON_OUTPUT_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${ADDON_OUTPUT_DIR}")
  _node_addon_compile_settings(${name} "${ARG_CXX_EXCEPTIONS}")
  if(WIN32)
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/win_delay_load_hook.c")
    target_link_libraries(${name} PRIVATE node_api_import delayimp)
    # With debug information LLD records a CodeView entry in the header;
    # without a PDB its file name is empty, and Wine's dbghelp then crashes
    # when the process lists its modules (as Node's process.report does).
    # So LLD writes <name>.pdb beside the add-on and names it there; the
    # DWARF stays in the DLL for gdb.
    target_link_options(${name} PRIVATE
      -fuse-ld=lld -Wl,--delayload=node.exe -Wl,--pdb=
      -static -static-libgcc $<$<LINK_LANGUAGE:CXX>:-static-libstdc++>
      -Wl,--exclude-all-symbols)
  elseif(NOT ADDON_SANITIZE)
    target_link_options(${name} PRIVATE
      $<$<LINK_LANGUAGE:CXX>:-static-libstdc++> -static-libgcc -Wl,--exclude-libs,ALL -Wl,--gc-sections)
  endif()
endfunction()
