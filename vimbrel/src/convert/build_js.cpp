// The JavaScript builder: builder.js, compiled once per environment, and
// the calls that hand it the record.
//
// Its plain assignments could reach page code (a setter) or be refused (a
// read-only property) only where Object.prototype has a property of that
// name, so builder.js first checks every name with `in` (which runs no page
// code on an ordinary object) and gives up when any is there; the record is
// then built through Node-API.
#include <vector>

#include "convert/builder_js.h"  // generated from builder.js: kBuilderSource
#include "convert/record.h"
#include "errors.h"

namespace {

// From how many number keys on it is cheaper to ask whether
// Object.prototype has array-index properties than to check each key.
constexpr size_t kAskIndicesFree = 256;

// Whether Object.prototype has no array-index property of its own, so
// that the builder may skip checking number keys that are array indices.
// Reading an ordinary object's own keys runs no page code.
bool indicesFree(napi_env env) {
  napi_value object, proto, names, first;
  errors::check(env, napi_create_object(env, &object));
  errors::check(env, napi_get_prototype(env, object, &proto));
  uint32_t length = 0;
  napi_valuetype type = napi_undefined;
  errors::check(env, napi_get_all_property_names(env, proto, napi_key_own_only, napi_key_skip_symbols,
                                    napi_key_keep_numbers, &names));
  errors::check(env, napi_get_array_length(env, names, &length));
  // Array indices come first among an object's keys, as numbers here.
  if (length > 0) {
    errors::check(env, napi_get_element(env, names, 0, &first));
    errors::check(env, napi_typeof(env, first, &type));
  }
  return type != napi_number;
}

}  // namespace

napi_value buildInJavaScript(napi_env env, const Conversions& conversions, Walked& walked) {
  if (conversions.put.IsEmpty() || conversions.build.IsEmpty()) return nullptr;
  ConversionBuffers& b = walked.buffers;
  napi_value undefined, result = nullptr;
  errors::check(env, napi_get_undefined(env, &undefined));
  bool ok = true;
  std::vector<napi_value>& argv = b.arguments;
  const auto stored = [&b](size_t at) { return b.stored.begin() + static_cast<std::ptrdiff_t>(at); };
  // Every batch of values but the last goes through put; the last comes
  // with build.
  size_t base = 0;
  for (; ok && b.stored.size() - base > kPutBatch; base += kPutBatch) {
    argv.assign(1, nullptr);
    errors::check(env, napi_create_double(env, static_cast<double>(base), &argv[0]));
    argv.insert(argv.end(), stored(base), stored(base + kPutBatch));
    ok = napi_call_function(env, undefined, conversions.put.Value(), argv.size(), argv.data(), &result) ==
         napi_ok;
  }
  if (ok) {
    argv.assign(5, nullptr);
    // Asking costs more than the builder's check of a few number keys.
    errors::check(env, napi_get_boolean(env, walked.numberKeys >= kAskIndicesFree && indicesFree(env), &argv[0]));
    argv[1] = b.record.view(env);
    errors::check(env, napi_create_double(env, static_cast<double>(b.record.size()), &argv[2]));
    errors::check(env, napi_create_double(env, static_cast<double>(walked.tables), &argv[3]));
    errors::check(env, napi_create_double(env, static_cast<double>(base), &argv[4]));
    argv.insert(argv.end(), stored(base), b.stored.end());
    ok = napi_call_function(env, undefined, conversions.build.Value(), argv.size(), argv.data(), &result) ==
         napi_ok;
  }
  if (!ok) {
    errors::clearPendingException(env);
    return nullptr;
  }
  napi_valuetype type = napi_undefined;
  errors::check(env, napi_typeof(env, result, &type));
  return type == napi_object ? result : nullptr;
}

void compileBuilder(napi_env env, Conversions& conversions) {
  // Compiling and running this script runs no page code: it only makes the
  // two functions, given Object.prototype as a fresh object's prototype.
  napi_value source, factory, object, proto, undefined, pair, put, build;
  if (napi_create_string_utf8(env, kBuilderSource, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &factory) != napi_ok || napi_create_object(env, &object) != napi_ok ||
      napi_get_prototype(env, object, &proto) != napi_ok || napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, factory, 1, &proto, &pair) != napi_ok ||
      napi_get_element(env, pair, 0, &put) != napi_ok || napi_get_element(env, pair, 1, &build) != napi_ok) {
    errors::clearPendingException(env);
    return;
  }
  conversions.put = Napi::Persistent(Napi::Function(env, put));
  conversions.build = Napi::Persistent(Napi::Function(env, build));
}
