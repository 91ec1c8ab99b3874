// The add-on's state in one JavaScript environment (the main thread, each
// worker), kept as that environment's instance data and deleted with it.
// Only the module entry and the class know it: they hand the pieces below
// them what they need of it.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "convert/convert.h"

class LuaObject;

struct AddonData {
  // The environment this record belongs to.
  napi_env env = nullptr;
  // The LuaObject class of this environment.
  Napi::FunctionReference constructorRef;
  // The page function through which output messages are sent (see
  // bridge/bridge.h), compiled once in this environment.
  Napi::FunctionReference outputFunction;
  // The factory of the functions that setOutput's output goes through.
  Napi::FunctionReference outputDestination;
  // run's reader of `args` (run/arguments.h) and the LuaError class.
  Napi::FunctionReference argumentReader;
  Napi::FunctionReference luaErrorClass;
  // What conversions keep between them, and their JavaScript builder (see
  // convert/convert.h).
  Conversions conversions;
  // The LuaObject whose dostring ran last in this environment, and a weak
  // reference to its JavaScript object (see LuaObject::receiverOf).
  Napi::ObjectReference lastReceiver;
  LuaObject* lastObject = nullptr;
  // How many of this environment's asynchronous runs hold the script lock
  // now (see LockTerms::ownHolders).
  std::atomic<int> asyncHolders{0};
  // The objects of this environment that have a thread for their
  // asynchronous runs, which the environment's clean-up hook ends.
  std::unordered_set<LuaObject*> threaded;
  // The asynchronous runs with an abort listener, by the key the listener
  // carries, and the object each belongs to; the next key.
  std::unordered_map<uintptr_t, LuaObject*> abortable;
  uintptr_t nextRunId = 0;
};
