// Clear what is pending and go on: take and drop the JavaScript exception
// that page code left pending, so that nothing trips the next Node-API call.
// Code that Lua calls (bridge/), and fallbacks, do so. Never throws.
#pragma once

#include <node_api.h>

namespace errors {

// Takes the exception pending in env, if any, into `*thrown` (when given)
// and drops it. Returns whether one was pending. Never throws.
inline bool clearPendingException(napi_env env, napi_value* thrown = nullptr) noexcept {
  bool pending = false;
  napi_value ignored;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return false;
  return napi_get_and_clear_last_exception(env, thrown != nullptr ? thrown : &ignored) == napi_ok;
}

}  // namespace errors
