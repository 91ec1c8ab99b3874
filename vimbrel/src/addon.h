// The module's registration function: Node-API calls it in every
// environment that loads the add-on, found through the module record that
// addon.cpp registers when the library is loaded, or on Linux through the
// entry point exported by name (addon_posix.cpp).
#pragma once

#include <node_api.h>

napi_value registerLuaHost(napi_env env, napi_value exports);
