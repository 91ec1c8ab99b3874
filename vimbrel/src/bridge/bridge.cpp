#include "bridge/bridge.h"

#include "bridge/destination_js.h"  // generated from destination.js: kDestinationScript
#include "bridge/output_js.h"       // generated from output.js: kOutputScript

const luaL_Reg bridgeFunctions[] = {
    {"_luastdout", luastdout}, {"_luastderr", luastderr}, {"_luastdwarn", luastdwarn},
    {"_luajs", luajs},         {nullptr, nullptr},
};

napi_status compileOutputFunction(napi_env env, napi_ref* output) noexcept {
  napi_value source, function;
  napi_status status = napi_create_string_utf8(env, kOutputScript, NAPI_AUTO_LENGTH, &source);
  if (status == napi_ok) status = napi_run_script(env, source, &function);
  if (status == napi_ok) status = napi_create_reference(env, function, 1, output);
  return status;
}

napi_status compileOutputDestination(napi_env env, napi_ref* factory) noexcept {
  napi_value source, function;
  napi_status status = napi_create_string_utf8(env, kDestinationScript, NAPI_AUTO_LENGTH, &source);
  if (status == napi_ok) status = napi_run_script(env, source, &function);
  if (status == napi_ok) status = napi_create_reference(env, function, 1, factory);
  return status;
}
