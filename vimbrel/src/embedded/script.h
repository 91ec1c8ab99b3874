// The JavaScript files that the add-on embeds (vimbrel/embed-js.cmake turns
// each into a header holding its text), compiled once per environment by
// the folder that holds each. Nothing here throws and nothing here runs
// page code: each call answers with the failed Node-API call's status, its
// exception left pending, or napi_ok, and each file's script only makes
// the function or class it ends with.
#pragma once

#include <node_api.h>

// Compiles and runs the script `text` in env; `*value` is its completion
// value.
napi_status runEmbeddedScript(napi_env env, const char* text, napi_value* value) noexcept;

// As runEmbeddedScript, and keeps the completion value in `*kept`, a new
// reference that holds it.
napi_status keepEmbeddedScript(napi_env env, const char* text, napi_ref* kept) noexcept;
