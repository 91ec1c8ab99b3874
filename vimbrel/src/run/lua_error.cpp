#include "run/lua_error.h"

#include "embedded/script.h"
#include "errors/raise.h"
#include "run/lua_error_js.h"  // generated from lua_error.js: kLuaErrorScript

const char* failureCode(RunFailure failure) {
  switch (failure) {
    case RunFailure::kSyntax: return "ERR_LUA_SYNTAX";
    case RunFailure::kMemory: return "ERR_LUA_MEMORY";
    case RunFailure::kTimeout: return "ERR_LUA_TIMEOUT";
    case RunFailure::kBudget: return "ERR_LUA_BUDGET";
    case RunFailure::kAbort: return "ABORT_ERR";
    default: return "ERR_LUA_RUNTIME";
  }
}

napi_status compileLuaErrorClass(napi_env env, napi_ref* luaError) noexcept {
  return keepEmbeddedScript(env, kLuaErrorScript, luaError);
}

napi_value makeLuaError(napi_env env, napi_ref luaError, const RunOutcome& outcome, napi_value value) {
  napi_value constructor, message, error;
  errors::check(env, napi_get_reference_value(env, luaError, &constructor));
  errors::check(env, napi_create_string_utf8(env, outcome.message.data(), outcome.message.size(), &message));
  errors::check(env, napi_new_instance(env, constructor, 1, &message, &error));
  // Own data properties, defined whatever the prototypes hold.
  const auto attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  napi_property_descriptor properties[3];
  size_t count = 0;
  napi_value code;
  errors::check(env, napi_create_string_latin1(env, failureCode(outcome.failure), NAPI_AUTO_LENGTH, &code));
  properties[count++] = {"code", nullptr, nullptr, nullptr, nullptr, code, attributes, nullptr};
  if (!outcome.stringError) {
    if (value == nullptr) errors::check(env, napi_get_undefined(env, &value));
    properties[count++] = {"value", nullptr, nullptr, nullptr, nullptr, value, attributes, nullptr};
  }
  if (outcome.hasTraceback) {
    napi_value traceback;
    errors::check(
        env, napi_create_string_utf8(env, outcome.traceback.data(), outcome.traceback.size(), &traceback));
    properties[count++] = {"traceback", nullptr, nullptr, nullptr, nullptr, traceback, attributes, nullptr};
  }
  errors::check(env, napi_define_properties(env, error, count, properties));
  return error;
}
