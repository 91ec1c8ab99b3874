// The JavaScript builder: builder.js, compiled once per environment, and
// the calls that hand it the record's chunks.
//
// Its plain assignments could reach page code (a setter) or be refused (a
// read-only property) only where Object.prototype has a property of that
// name, so builder.js checks every name with `in` (which runs no page code
// on an ordinary object) and defines those names through defineOwn below.
#include <cstdio>
#include <string>
#include <vector>

#include "convert/builder_js.h"  // generated from builder.js: kBuilderSource
#include "convert/record.h"
#include "convert/shape_source.h"
#include "errors/messages.h"
#include "errors/pending.h"
#include "errors/raise.h"

namespace {

// defineOwn(object, key, value): defines key (a name, or a number key,
// named as String(n)) as an own data property of object, writable,
// enumerable and configurable, which takes V8's CreateDataProperty path:
// no setter or read-only property of the prototype is consulted. The
// builder calls it for the keys that Object.prototype has. A failure
// leaves an exception pending, which fails the builder's call.
napi_value defineOwn(napi_env env, napi_callback_info info) noexcept {
  try {
    size_t argc = 3;
    napi_value argv[3];
    napi_valuetype type = napi_undefined;
    errors::check(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    if (argc < 3) return nullptr;
    errors::check(env, napi_typeof(env, argv[1], &type));
    napi_value name = argv[1];
    if (type == napi_number) {
      double key = 0;
      errors::check(env, napi_get_value_double(env, argv[1], &key));
      name = numberKeyName(env, key);
    }
    const napi_property_descriptor property{
        nullptr, name, nullptr, nullptr, nullptr, argv[2], napi_default_jsproperty, nullptr};
    errors::check(env, napi_define_properties(env, argv[0], 1, &property));
  } catch (const Napi::Error& error) {
    // The failed Node-API call's own exception fails the builder's call.
    napi_throw(env, error.Value());
  } catch (...) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
      napi_throw_error(env, nullptr, errors::kNotDefined);
    }
  }
  return nullptr;
}

// compileShape(record, at, count, names): compiles the creator of a shape
// for the builder (see builder.js and shape_source.h): the names of the
// `count` pairs from record[at], read from `names` by their numbers (own
// elements of an Array, so no page code runs), become the properties of
// one object literal, their values read as their kinds in the record say.
// Returns the creator, or undefined (with nothing pending) when it could
// not be made. Compiling and running the script that makes it runs no page
// code: it only makes a function.
napi_value compileShape(napi_env env, napi_callback_info info) noexcept {
  napi_value creator = nullptr;
  try {
    size_t argc = 4;
    napi_value argv[4];
    errors::check(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    napi_typedarray_type type = napi_int8_array;
    size_t length = 0;
    void* data = nullptr;
    double at = 0, count = 0;
    if (argc < 4 ||
        napi_get_typedarray_info(env, argv[0], &type, &length, &data, nullptr, nullptr) != napi_ok ||
        type != napi_float64_array || napi_get_value_double(env, argv[1], &at) != napi_ok ||
        napi_get_value_double(env, argv[2], &count) != napi_ok || !(at >= 0 && count >= 0) ||
        at + 4 * count > static_cast<double>(length)) {
      errors::clearPendingException(env);
      return nullptr;
    }
    const double* record = static_cast<const double*>(data) + static_cast<size_t>(at);
    std::vector<std::u16string> names;
    std::vector<double> kinds;
    std::u16string name;
    for (size_t k = 0; k < static_cast<size_t>(count); ++k) {
      napi_value text;
      size_t units = 0;
      errors::check(env, napi_get_element(env, argv[3], static_cast<uint32_t>(record[4 * k + 1]), &text));
      errors::check(env, napi_get_value_string_utf16(env, text, nullptr, 0, &units));
      name.assign(units, u'\0');
      errors::check(env, napi_get_value_string_utf16(env, text, name.data(), units + 1, &units));
      names.push_back(name);
      const double kind = record[4 * k + 2];
      if (!(kind >= 0 && kind <= kMadeTable)) return nullptr;
      kinds.push_back(kind);
    }
    const std::u16string source = shapeSource(names, kinds);
    napi_value script;
    errors::check(env, napi_create_string_utf16(env, source.data(), source.size(), &script));
    if (napi_run_script(env, script, &creator) != napi_ok) creator = nullptr;
  } catch (...) {
    creator = nullptr;
  }
  errors::clearPendingException(env);
  return creator;
}

// Runs the builder over a small record of six tables, each with names of
// its own, number keys that are and are not array indices, and values of
// every kind, often enough for V8 to keep what it sees. Its stores then
// already know many kinds of object and many names, and the optimised
// builder uses their generic forms: a builder compiled for the objects of
// one result alone would hold their maps, and the first full collection
// after that result is gone would throw it away (V8's "weak objects"
// deoptimisation) to compile it again, every time. Runs no page code (the
// builder's own, on objects it makes, with the page's Object.prototype
// checked as in a conversion); a failure is dropped.
void warmUp(napi_env env, napi_value build) {
  constexpr int kTables = 6;
  constexpr size_t kNumbers = kTables * (2 + 5 * 4);
  void* bytes = nullptr;
  napi_value buffer, record, undefined, result;
  std::vector<napi_value> argv(6 + 3 * kTables);
  if (napi_create_arraybuffer(env, kNumbers * sizeof(double), &bytes, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_float64_array, kNumbers, buffer, 0, &record) != napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok) {
    errors::clearPendingException(env);
    return;
  }
  double* r = static_cast<double*>(bytes);
  for (int t = 0; t < kTables; ++t) {
    const double pairs[] = {
        kNamedKey,  2.0 * t,     kNumber, static_cast<double>(t),  // a name: a number
        kNamedKey,  2.0 * t + 1, kStored, static_cast<double>(t),  // another: a string
        kNumberKey, t + 1.0,     kTrue,   0,                       // an array index: true
        kNumberKey, t + 0.5,     kFalse,  0,                       // another number key: false
        kNamedKey,  2.0 * t,     kTable,  t + 1.0,                 // the first name again: a table
    };
    *r++ = t;
    *r++ = 5;
    for (double number : pairs) *r++ = number;
  }
  argv[0] = record;
  bool ok = napi_create_double(env, static_cast<double>(kNumbers), &argv[1]) == napi_ok &&
            napi_get_boolean(env, true, &argv[3]) == napi_ok &&
            napi_get_boolean(env, true, &argv[4]) == napi_ok &&
            napi_create_double(env, 2.0 * kTables, &argv[5]) == napi_ok;
  for (int i = 0; ok && i < 3 * kTables; ++i) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "\x01warm%d", i);
    ok = napi_create_string_latin1(env, text, static_cast<size_t>(length), &argv[6 + i]) == napi_ok;
  }
  // Object.prototype is asked, as conversions ask it: the page may have
  // given it index properties (setters) before the add-on loaded.
  bool indicesFree = false;
  try {
    indicesFree = ok && prototypesIndicesFree(env);
  } catch (...) {
    ok = false;
  }
  for (int round = 0; ok && round < 16; ++round) {
    ok = napi_get_boolean(env, indicesFree && round % 2 == 0, &argv[2]) == napi_ok &&
         napi_call_function(env, undefined, build, argv.size(), argv.data(), &result) == napi_ok;
  }
  errors::clearPendingException(env);
}

// The record's kinds as an object of numbers by name (kKindNames).
bool makeKinds(napi_env env, napi_value* kinds) {
  if (napi_create_object(env, kinds) != napi_ok) return false;
  for (const KindName& kind : kKindNames) {
    napi_value number;
    if (napi_create_int32(env, kind.number, &number) != napi_ok ||
        napi_set_named_property(env, *kinds, kind.name, number) != napi_ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Whether `object` has no array-index property of its own. Reading the own
// keys of an ordinary object, or of an Array, runs no page code.
bool ownIndicesFree(napi_env env, napi_value object) {
  napi_value names, first;
  uint32_t length = 0;
  napi_valuetype type = napi_undefined;
  errors::check(env, napi_get_all_property_names(env, object, napi_key_own_only, napi_key_skip_symbols,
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

bool prototypesIndicesFree(napi_env env) {
  // Object.prototype's own prototype cannot change (it stays null); Array.
  // prototype's can, so it is checked to be Object.prototype.
  napi_value object, array, objectProto, arrayProto, above;
  bool direct = false;
  errors::check(env, napi_create_object(env, &object));
  errors::check(env, napi_get_prototype(env, object, &objectProto));
  errors::check(env, napi_create_array(env, &array));
  errors::check(env, napi_get_prototype(env, array, &arrayProto));
  errors::check(env, napi_get_prototype(env, arrayProto, &above));
  errors::check(env, napi_strict_equals(env, above, objectProto, &direct));
  // Array.prototype is an Array, whose length is above each of its indices
  // (an Array keeps it so): at length 0 it has none, and reading its length
  // is far cheaper than listing its forty-odd own keys.
  uint32_t arrayLength = 1;
  errors::check(env, napi_get_array_length(env, arrayProto, &arrayLength));
  return direct && arrayLength == 0 && ownIndicesFree(env, objectProto);
}

napi_value buildChunkInJavaScript(napi_env env, const Conversions& conversions, ConversionBuffers& buffers,
                                  bool indicesFree, bool first, bool last) {
  if (conversions.build.IsEmpty()) return nullptr;
  std::vector<napi_value>& argv = buffers.arguments;
  argv.assign(6, nullptr);
  argv[0] = buffers.record.view(env);
  errors::check(env, napi_create_double(env, static_cast<double>(buffers.record.size()), &argv[1]));
  errors::check(env, napi_get_boolean(env, indicesFree, &argv[2]));
  if (first && !buffers.tableFlags.empty() && (buffers.tableFlags[0] & kConvertsToArray) != 0) {
    errors::check(env, napi_create_int32(env, kArrayRootFirst, &argv[3]));
  } else {
    errors::check(env, napi_get_boolean(env, first, &argv[3]));
  }
  errors::check(env, napi_get_boolean(env, last, &argv[4]));
  errors::check(env, napi_create_double(env, static_cast<double>(buffers.names.size()), &argv[5]));
  argv.insert(argv.end(), buffers.names.begin(), buffers.names.end());
  argv.insert(argv.end(), buffers.values.begin(), buffers.values.end());
  napi_value undefined, result = nullptr;
  errors::check(env, napi_get_undefined(env, &undefined));
  if (napi_call_function(env, undefined, conversions.build.Value(), argv.size(), argv.data(), &result) !=
      napi_ok) {
    errors::clearPendingException(env);
    return nullptr;
  }
  napi_valuetype type = napi_undefined;
  errors::check(env, napi_typeof(env, result, &type));
  return type == napi_object ? result : nullptr;
}

void compileBuilder(napi_env env, Conversions& conversions) {
  // Compiling and running this script runs no page code: it only makes the
  // builder, given Object.prototype and Array.prototype as a fresh object's
  // and a fresh array's prototypes, the native defineOwn and compileShape,
  // and the record's kinds by name (own data properties, read once).
  napi_value source, factory, object, array, undefined, arguments[5], build;
  if (!makeKinds(env, &arguments[3]) ||
      napi_create_string_utf8(env, kBuilderSource, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &factory) != napi_ok || napi_create_object(env, &object) != napi_ok ||
      napi_get_prototype(env, object, &arguments[0]) != napi_ok ||
      napi_create_function(env, "defineOwn", NAPI_AUTO_LENGTH, defineOwn, nullptr, &arguments[1]) !=
          napi_ok ||
      napi_create_array(env, &array) != napi_ok || napi_get_prototype(env, array, &arguments[2]) != napi_ok ||
      napi_create_function(env, "compileShape", NAPI_AUTO_LENGTH, compileShape, nullptr, &arguments[4]) !=
          napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, factory, 5, arguments, &build) != napi_ok) {
    errors::clearPendingException(env);
    return;
  }
  warmUp(env, build);
  conversions.build = Napi::Persistent(Napi::Function(env, build));
}
