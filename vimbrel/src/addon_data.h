// The add-on's state in one JavaScript environment (the main thread, each
// worker), kept as that environment's instance data and deleted with it.
#pragma once

#include <napi.h>

#include "convert.h"

class LuaObject;

struct AddonData {
  // The LuaObject class of this environment.
  Napi::FunctionReference constructorRef;
  // The page function through which output messages are sent (see
  // bridge.h), compiled once in this environment.
  Napi::FunctionReference outputFunction;
  // The functions through which conversions build large results (see
  // convert.h), compiled once in this environment.
  Napi::FunctionReference builderPut;
  Napi::FunctionReference builderBuild;
  // What conversions keep between them (see convert.cpp).
  ConversionBuffersPtr conversionBuffers;
  // The LuaObject whose dostring ran last in this environment, and a weak
  // reference to its JavaScript object (see LuaObject::receiverOf).
  Napi::ObjectReference lastReceiver;
  LuaObject* lastObject = nullptr;
};
