#include "run/arguments.h"

#include <cstring>

#include "context/script_context.h"
#include "convert/convert.h"
#include "embedded/script.h"
#include "errors/messages.h"
#include "errors/raise.h"
#include "run/arguments_js.h"  // generated from arguments.js: kArgumentsScript

namespace {

// The tree of the next pushArguments call on this thread: Lua hands a C
// function nothing but its arguments.
thread_local const ArgumentTree* pushing = nullptr;

// The kinds of the record (see arguments.js).
enum ValueKind { kNil = 0, kFalse = 1, kTrue = 2, kNumber = 3, kString = 4, kTableRef = 5, kBytes = 8 };
enum TableKind { kArray = 6, kObject = 7 };

// How many numbers the value that starts at record[i] takes.
size_t valueSize(double kind) { return kind >= kNumber ? 2 : 1; }

// The data of a typed array returned by the reader.
const void* typedData(napi_env env, napi_value array, size_t* count) {
  napi_typedarray_type type;
  void* data = nullptr;
  napi_value buffer;
  size_t offset = 0;
  errors::check(env, napi_get_typedarray_info(env, array, &type, count, &data, &buffer, &offset));
  return data;
}

}  // namespace

napi_status compileArgumentReader(napi_env env, napi_ref* reader) noexcept {
  napi_value factory, undefined, depth, read;
  napi_status status = runEmbeddedScript(env, kArgumentsScript, &factory);
  if (status == napi_ok) status = napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_create_double(env, static_cast<double>(kMaxTableDepth), &depth);
  if (status == napi_ok) status = napi_call_function(env, undefined, factory, 1, &depth, &read);
  if (status == napi_ok) status = napi_create_reference(env, read, 1, reader);
  return status;
}

namespace {

// Takes the text of a string `units` UTF-16 units long from the UTF-8 of
// the joined texts at *at, appending its bytes to `out`. A surrogate pair
// that the joining made of a string's last unit and the next one's first
// (each a lone surrogate on its own) is each string's U+FFFD, as the UTF-8
// of each string alone would have it.
void takeText(const std::string& utf8, size_t* at, double units, bool* split, std::string& out) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  auto left = static_cast<size_t>(units);
  if (*split && left > 0) {
    // The second half of a pair split between two strings.
    out.append(kReplacement, 3);
    *split = false;
    --left;
  }
  size_t i = *at;
  const size_t begin = i;
  while (left > 0 && i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead >= 0xF0) {
      if (left == 1) {
        // The first half of a pair whose second half starts the next string.
        out.append(utf8, begin, i - begin);
        out.append(kReplacement, 3);
        *at = i + 4;
        *split = true;
        return;
      }
      i += 4;
      left -= 2;
    } else {
      i += lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      left -= 1;
    }
  }
  out.append(utf8, begin, i - begin);
  *at = i;
}

}  // namespace

void readArguments(napi_env env, napi_ref reader, napi_value args, ArgumentTree& tree) {
  napi_value read, undefined, result, record, bytes, text, plainValue;
  errors::check(env, napi_get_reference_value(env, reader, &read));
  errors::check(env, napi_get_undefined(env, &undefined));
  errors::check(env, napi_call_function(env, undefined, read, 1, &args, &result));
  errors::check(env, napi_get_element(env, result, 0, &record));
  errors::check(env, napi_get_element(env, result, 1, &bytes));
  errors::check(env, napi_get_element(env, result, 2, &text));
  errors::check(env, napi_get_element(env, result, 3, &plainValue));
  bool plain = false;
  errors::check(env, napi_get_value_bool(env, plainValue, &plain));
  size_t recordRoom = 0, bytesRoom = 0;
  const auto* r = static_cast<const double*>(typedData(env, record, &recordRoom));
  const auto* b = static_cast<const char*>(typedData(env, bytes, &bytesRoom));
  const auto recordLength = static_cast<size_t>(r[0]);
  const auto bytesLength = static_cast<size_t>(r[1]);
  const auto tableCount = static_cast<size_t>(r[2]);
  if (recordLength + tableCount > recordRoom || bytesLength > bytesRoom || recordLength < 4) {
    errors::raise(env, errors::kInvalidArgument);
  }
  std::string utf8;
  size_t utf8Length = 0;
  errors::check(env, napi_get_value_string_utf8(env, text, nullptr, 0, &utf8Length));
  utf8.resize(utf8Length);
  if (utf8Length > 0) {
    errors::check(env, napi_get_value_string_utf8(env, text, &utf8[0], utf8Length + 1, &utf8Length));
  }
  tree.record.assign(r + 3, r + recordLength);
  tree.count = static_cast<size_t>(r[3]);
  tree.bytes.clear();
  tree.tables.clear();
  tree.tables.reserve(tableCount);
  for (size_t t = 0; t < tableCount; ++t) {
    const auto at = static_cast<size_t>(r[recordLength + t]);
    if (at + 1 >= tree.record.size()) errors::raise(env, errors::kInvalidArgument);
    const double* part = tree.record.data() + at;
    const int n = static_cast<int>(part[1]);
    tree.tables.push_back(ArgumentTree::Table{at, part[0] == kArray ? n : 0, part[0] == kArray ? 0 : n});
  }
  // Without strings and bytes, the record is the tree as it stands.
  if (plain) return;
  tree.bytes.reserve(utf8Length + bytesLength);
  // One pass over the values: each string's bytes go into tree.bytes in
  // the record's order, and each table's part is found. The arguments'
  // values come first.
  double* at = tree.record.data() + 1;
  double* const end = tree.record.data() + tree.record.size();
  size_t textAt = 0, bytesAt = 0;
  bool split = false;
  auto value = [&]() {
    if (*at == kString) {
      const size_t before = tree.bytes.size();
      takeText(utf8, &textAt, at[1], &split, tree.bytes);
      at[1] = static_cast<double>(tree.bytes.size() - before);
    } else if (*at == kBytes) {
      const auto length = static_cast<size_t>(at[1]);
      tree.bytes.append(b + bytesAt, length);
      bytesAt += length;
      at[0] = kString;
    }
    at += valueSize(*at);
  };
  for (size_t i = 0; i < tree.count; ++i) value();
  while (at < end) {
    const bool array = at[0] == kArray;
    const auto n = static_cast<size_t>(at[1]);
    at += 2;
    for (size_t i = 0; i < (array ? n : 2 * n); ++i) value();
  }
}

bool canPushArguments(const EngineExtras& x) {
  return x.lua_checkstack != nullptr && x.lua_pushnumber != nullptr && x.lua_pushboolean != nullptr &&
         x.lua_pushlstring != nullptr && x.lua_createtable != nullptr && x.lua_rawset != nullptr &&
         x.lua_rawseti != nullptr && x.lua_rawgeti != nullptr;
}

void setPushedArguments(const ArgumentTree* tree) { pushing = tree; }

namespace {

// Pushes the value at record[*i] and moves *i and *b past it. A table is
// taken from the store of tables at `store`. Plain locals only.
// stack: ...  ->  ... value
void pushValue(lua_State* L, const EngineApi& api, const EngineExtras& x, const double* record, size_t* i,
               const char* bytes, size_t* b, int store) {
  const double kind = record[*i];
  switch (static_cast<int>(kind)) {
    case kFalse:
    case kTrue: x.lua_pushboolean(L, kind == kTrue); break;
    case kNumber: x.lua_pushnumber(L, record[*i + 1]); break;
    case kString: {
      const auto length = static_cast<size_t>(record[*i + 1]);
      x.lua_pushlstring(L, bytes + *b, length);
      *b += length;
      break;
    }
    case kTableRef: x.lua_rawgeti(L, store, static_cast<int>(record[*i + 1]) + 1); break;
    default: api.lua_pushnil(L);
  }
  *i += valueSize(kind);
}

}  // namespace

// Makes every table first (in a store table, so that values can refer to
// tables not yet filled), pushes the arguments, then fills the tables.
// Plain locals only: a Lua error (memory) may leave it at any call.
// stack: (empty)  ->  args...
int pushArguments(lua_State* L) {
  const ArgumentTree* tree = pushing;
  pushing = nullptr;
  const ThreadContext& context = threadContext();
  if (tree == nullptr || context.api == nullptr) return 0;
  const EngineApi& api = *context.api;
  const EngineExtras& x = *context.extras;
  const int count = static_cast<int>(tree->count);
  if (tree->count > 100000 || !x.lua_checkstack(L, count + lua::MINSTACK)) {
    return api.luaL_error(L, "too many arguments");
  }
  const double* record = tree->record.data();
  const char* bytes = tree->bytes.data();
  const size_t tables = tree->tables.size();
  x.lua_createtable(L, static_cast<int>(tables), 0);
  const int store = api.lua_gettop(L);
  for (size_t t = 0; t < tables; ++t) {
    x.lua_createtable(L, tree->tables[t].items, tree->tables[t].keys);
    x.lua_rawseti(L, store, static_cast<int>(t) + 1);
  }
  // stack: store
  size_t i = 1, b = 0;
  for (int a = 0; a < count; ++a) pushValue(L, api, x, record, &i, bytes, &b, store);
  // stack: store args...
  for (size_t t = 0; t < tables; ++t) {
    i = tree->tables[t].at;
    const bool array = record[i] == kArray;
    const auto n = static_cast<size_t>(record[i + 1]);
    i += 2;
    x.lua_rawgeti(L, store, static_cast<int>(t) + 1);
    // stack: store args... table
    for (size_t k = 0; k < n; ++k) {
      if (array) {
        if (record[i] == kNumber) {
          // The common item, pushed without the general path.
          x.lua_pushnumber(L, record[i + 1]);
          x.lua_rawseti(L, -2, static_cast<int>(k) + 1);
          i += 2;
          continue;
        }
        if (record[i] == kNil) {
          i += 1;
          continue;
        }
        pushValue(L, api, x, record, &i, bytes, &b, store);
        x.lua_rawseti(L, -2, static_cast<int>(k) + 1);
        continue;
      }
      pushValue(L, api, x, record, &i, bytes, &b, store);
      if (record[i] == kNil) {
        // An undefined value: the key is not set.
        api.lua_settop(L, -2);
        i += 1;
        continue;
      }
      pushValue(L, api, x, record, &i, bytes, &b, store);
      x.lua_rawset(L, -3);
    }
    api.lua_settop(L, -2);
  }
  api.lua_remove(L, store);
  return count;
}

const luaL_Reg argumentFunctions[] = {
    {kPushArgumentsKey, pushArguments},
    {nullptr, nullptr},
};
