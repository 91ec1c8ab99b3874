// The module entry point that Node-API finds by name, exported on Linux only.
//
// Node finds a module through the record that a static constructor
// registers while the library loads (addon.cpp), and forgets it when the
// last environment that loaded the library ends. A library that stays
// mapped in between (glibc's dlclose keeps a library that something pins,
// as the sanitizer runtime does, or one opened with RTLD_NODELETE) runs no
// constructor when the next environment loads it; Node then looks for this
// entry point by name. (The Windows DLLs export nothing: there FreeLibrary
// unloads the DLL with the last environment, and the next load runs its
// constructors again.)
#include "addon.h"

NAPI_MODULE_INIT() { return registerLuaHost(env, exports); }
