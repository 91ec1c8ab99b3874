#include "embedded/script.h"

napi_status runEmbeddedScript(napi_env env, const char* text, napi_value* value) noexcept {
  napi_value source;
  napi_status status = napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &source);
  if (status == napi_ok) status = napi_run_script(env, source, value);
  return status;
}

napi_status keepEmbeddedScript(napi_env env, const char* text, napi_ref* kept) noexcept {
  napi_value value;
  napi_status status = runEmbeddedScript(env, text, &value);
  if (status == napi_ok) status = napi_create_reference(env, value, 1, kept);
  return status;
}
