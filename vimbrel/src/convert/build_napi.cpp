// The Node-API builder: defines each table's pairs on its object.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "convert/record.h"
#include "errors/raise.h"

namespace {

// The property name of a key: a stored name, or a number key's name.
napi_value name(napi_env env, const ConversionBuffers& buffers, double kind, double key) {
  if (kind == kNamedKey) return buffers.names[static_cast<size_t>(key)];
  return numberKeyName(env, key);
}

napi_value value(napi_env env, const ConversionBuffers& buffers, const std::vector<napi_value>& objects,
                 double kind, double value, bool exact) {
  napi_value result;
  switch (static_cast<int>(kind)) {
    case kNumber:
      // The walk truncated it to an int32, unless numbers are exact.
      errors::check(env, exact ? napi_create_double(env, value, &result)
                               : napi_create_int32(env, static_cast<int32_t>(value), &result));
      return result;
    case kFalse:
    case kTrue: errors::check(env, napi_get_boolean(env, kind == kTrue, &result)); return result;
    case kTable:
    case kMadeTable:
    case kArrayTable: return objects[static_cast<size_t>(value)];
    case kStored: return buffers.values[static_cast<size_t>(value)];
    default: errors::check(env, napi_get_undefined(env, &result)); return result;
  }
}

}  // namespace

// A number key's name is String(n), which for the integers of an
// array-like table is written here, and for any other number made by the
// JavaScript engine's own conversion of the number (which runs no page
// code).
napi_value numberKeyName(napi_env env, double key) {
  napi_value result;
  if (std::fabs(key) < 9007199254740992.0 && key == std::floor(key)) {
    char text[24];
    // -0 gives "0", as String(-0) does.
    const char* end = std::to_chars(text, text + sizeof text, static_cast<int64_t>(key)).ptr;
    // ASCII: read as Latin-1, which spares the UTF-8 decoding.
    errors::check(env, napi_create_string_latin1(env, text, static_cast<size_t>(end - text), &result));
  } else {
    napi_value number;
    errors::check(env, napi_create_double(env, key, &number));
    errors::check(env, napi_coerce_to_string(env, number, &result));
  }
  return result;
}

// Defines each table's pairs on its object, one call per table, in the
// record's order (a later pair with the same name replaces an earlier
// one).
napi_value buildThroughNodeApi(napi_env env, const ConversionBuffers& buffers, size_t tables,
                               bool exactNumbers) {
  std::vector<napi_value> objects(tables);
  for (size_t i = 0; i < tables; ++i) {
    const bool array = i < buffers.tableFlags.size() && (buffers.tableFlags[i] & kConvertsToArray) != 0;
    errors::check(env, array ? napi_create_array(env, &objects[i]) : napi_create_object(env, &objects[i]));
  }
  std::vector<napi_property_descriptor> properties;
  const double* r = buffers.record.data();
  const double* end = r + buffers.record.size();
  while (r < end) {
    const napi_value object = objects[static_cast<size_t>(r[0])];
    const size_t count = static_cast<size_t>(r[1]);
    r += 2;
    properties.clear();
    for (size_t i = 0; i < count; ++i, r += 4) {
      properties.push_back(napi_property_descriptor{
          nullptr, name(env, buffers, r[0], r[1]), nullptr, nullptr, nullptr,
          value(env, buffers, objects, r[2], r[3], exactNumbers), napi_default_jsproperty, nullptr});
    }
    if (count > 0) errors::check(env, napi_define_properties(env, object, count, properties.data()));
  }
  return objects[0];
}
