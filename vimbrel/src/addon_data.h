// The add-on's state in one JavaScript environment (the main thread, each
// worker), kept as that environment's instance data and deleted with it.
#pragma once

#include <napi.h>

struct AddonData {
  // The LuaObject class of this environment.
  Napi::FunctionReference constructorRef;
  // The page function through which output messages are sent (see
  // bridge.h), compiled once in this environment.
  Napi::FunctionReference outputFunction;
};
