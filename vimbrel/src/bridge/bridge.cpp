#include "bridge/bridge.h"

#include "bridge/destination_js.h"  // generated from destination.js: kDestinationScript
#include "bridge/output_js.h"       // generated from output.js: kOutputScript
#include "embedded/script.h"

const luaL_Reg bridgeFunctions[] = {
    {"_luastdout", luastdout}, {"_luastderr", luastderr}, {"_luastdwarn", luastdwarn},
    {"_luajs", luajs},         {nullptr, nullptr},
};

napi_status compileOutputFunction(napi_env env, napi_ref* output) noexcept {
  return keepEmbeddedScript(env, kOutputScript, output);
}

napi_status compileOutputDestination(napi_env env, napi_ref* factory) noexcept {
  return keepEmbeddedScript(env, kDestinationScript, factory);
}
